// The registry of client scan tasks: numbers them from 1, finds them by id and
// publishes their life and results through eight signals, to which the scan
// information subscribers connect. I/O thread only, inside the inventory's
// loop: each operation asserts it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/file_key.h"
#include "core/inventory.h"
#include "scan_report.pb.h"

class tw_scan_task_t;

class tw_scan_t {
public:
    // Combiner of the interval signal: the smallest value any slot returns,
    // 0 when no slot is connected.
    struct MinInterval {
        using result_type = unsigned int;
        template <class It>
        unsigned int operator()(It first, It last) const {
            if (first == last) return 0;
            unsigned int smallest = *first;
            for (++first; first != last; ++first)
                if (*first < smallest) smallest = *first;
            return smallest;
        }
    };

    explicit tw_scan_t(tw_inventory_t& inventory);
    // Logs "Scan: destroyed" at Debug and drops the remaining tasks.
    ~tw_scan_t();
    tw_scan_t(const tw_scan_t&) = delete;
    tw_scan_t& operator=(const tw_scan_t&) = delete;

    // Every registered task id, ascending.
    std::vector<unsigned int> task_ids() const;
    // The id the next task will take.
    unsigned int next_task_id() const;

    boost::signals2::signal_type<unsigned int(), boost::signals2::keywords::combiner_type<MinInterval>,
                                 boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type
        interval_signal;
    tw_signal_t<void(unsigned int)> created_signal;
    tw_signal_t<void(unsigned int)> started_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&)> clean_report_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&)> error_report_signal;
    tw_signal_t<void(unsigned int, const vx::ScanReport&, const tw_file_key_t&)> threat_report_signal;
    tw_signal_t<void(unsigned int)> finishing_signal;
    tw_signal_t<void(unsigned int)> removed_signal;

private:
    tw_inventory_t& inventory_;
    unsigned int next_task_id_ = 1;
    std::map<unsigned int, std::shared_ptr<tw_scan_task_t>> tasks_;
};
