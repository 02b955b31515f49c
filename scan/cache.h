// The daemon's in-memory cache of earlier results, keyed by file.
//
// For each file key it keeps the last scan report and the last SHA-1 digest,
// each with the moment at which the work that produced it began, and the
// file's status-change time when they were stored. A half is handed out only
// while the file's change time is unchanged and differs from that moment (a
// file changed in the second its scan or hashing began is not trusted).
// That moment is read with tw_cache_seconds(), never std::time: file
// systems may stamp a change from the fine clock, which runs up to a tick
// ahead of the coarse second std::time gives, so a change stamped just after
// a second began could look older than a scan begun in that very second, and
// a second change within it would go unseen.
// Reports are kept serialized, without their root `object`, and parsed
// partially on lookup. A report made by another engine core (core
// fingerprint) is dropped when it is next read; a report whose scan stopped at
// a limit that the asker's options would let the engine go past is refused.
//
// The bound is on accounted bytes (report + SHA-1 + 97 per entry), taken from
// the configuration; a bound of 0 switches storing off and clears the cache.
// The least recently used entries are evicted first. Lookups never fail: a
// miss is a status. Allocation failures propagate to the caller (a digest
// that cannot be stored takes its entry with it).
//
// I/O thread only, inside the inventory's loop: each operation and slot
// asserts it. Owned by the inventory; the cache owns its entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/signals2/connection.hpp>

#include "core/file_key.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

class tw_runtime_t;
class tw_config_t;

// The wall clock's current second, never behind a change time the kernel
// has stamped on a file before the call.
std::int64_t tw_cache_seconds() noexcept;

class tw_cache_t {
public:
    // Lookup statuses.
    static constexpr std::uint32_t hit = 0;
    static constexpr std::uint32_t changed = 1;  // the file changed, or in the second its work began
    static constexpr std::uint32_t none = 2;

    struct report_t {
        std::uint32_t status = none;
        std::optional<vx::ScanReport> report;  // on a hit only, without `object`
        std::int64_t time = 0;                 // the report time on a hit and on `changed`
    };

    struct sha1_lookup_t {
        std::uint32_t status = none;
        std::string sha1;       // on a hit only
        std::int64_t time = 0;  // on a hit only
    };

    // True when the cached report must not be handed out.
    using refuse_t = std::function<bool(const vx::ScanReport&)>;

    // Copies the runtime's current core fingerprint, then follows the
    // configuration-changed and core-fingerprint signals. No configuration is
    // needed: until the first one, debug is off and the bound is 0.
    explicit tw_cache_t(tw_runtime_t& runtime);
    ~tw_cache_t();
    tw_cache_t(const tw_cache_t&) = delete;
    tw_cache_t& operator=(const tw_cache_t&) = delete;

    sha1_lookup_t get_sha1(const tw_file_key_t& key, std::int64_t ctime);
    // `time`: when the digest computation began.
    void put_sha1(const tw_file_key_t& key, std::int64_t ctime, std::int64_t time, const std::string& sha1);

    // The cached report unless the limits it stopped at are below what
    // `options` allow. Instantiated for tw::ScanRequest, tw::ProxyOptions and
    // tw::FlowOptions.
    template <class T>
    report_t report(const tw_file_key_t& key, std::int64_t ctime, const T& options);
    report_t get_report(const tw_file_key_t& key, std::int64_t ctime, const refuse_t& refuse);
    // `time`: when the scan was submitted. A report with a real (non-limit)
    // error anywhere in its tree is not stored; `report` loses its `object`.
    void put_report(const tw_file_key_t& key, std::int64_t ctime, std::int64_t time, vx::ScanReport report);

    bool debug() const;
    std::uint64_t max_size() const;
    const std::string& core_fingerprint() const;
    std::uint64_t entry_count() const;
    // The sum of the accounted sizes of all entries.
    std::uint64_t memory_usage() const;
    // The same sum counted afresh over the entries, to check the running one.
    std::uint64_t recount_usage() const;

    static constexpr std::uint64_t entry_overhead = 97;

private:
    struct entry_t {
        tw_file_key_t key;
        // Only `key` is indexed by order; the rest changes in place.
        mutable std::int64_t ctime = 0;
        mutable std::int64_t report_time = 0;
        mutable std::string report;
        mutable std::int64_t sha1_time = 0;
        mutable std::string sha1;

        std::uint64_t accounted_size() const { return report.size() + sha1.size() + entry_overhead; }
    };
    struct by_key {};
    using entries_t = boost::multi_index_container<
        entry_t,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<boost::multi_index::tag<by_key>,
                                               boost::multi_index::member<entry_t, tw_file_key_t, &entry_t::key>>,
            boost::multi_index::sequenced<>>>;
    using key_iterator = entries_t::index<by_key>::type::iterator;

    void on_config(const tw_config_t& config);
    void on_fingerprint(const std::string& fingerprint);
    void to_front(key_iterator it);
    void purge();
    bool debug_lines() const;
    static std::string entry_text(const entry_t& entry);

    tw_runtime_t& runtime_;
    bool debug_ = false;
    std::uint64_t max_size_ = 0;
    std::string core_fingerprint_;
    entries_t entries_;
    std::uint64_t usage_ = 0;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection fingerprint_connection_;
};

extern template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::ScanRequest&);
extern template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::ProxyOptions&);
extern template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::FlowOptions&);
