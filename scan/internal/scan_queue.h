// One owner's queue in front of the scan engine (the proxy, the file scanner
// of a scan task, a flow; each makes its own for its file record T).
//
// A file enqueued here gets its SHA-1 when the cloud lookup is on: from the
// result cache when it holds a valid digest for the file, else from the hash
// worker, with at most `hash_limit` files of this queue being hashed at once
// (the rest wait in `input`, so one large scan cannot flood the one worker).
// The moment the SHA-1 is known the cloud is asked (nimbusd for the queue's
// user, unless that user's share of questions is out: scan/nimbusd.h) and
// the file joins `ready`, so the cloud and the engine work on it in parallel; with the lookup off the
// file joins `ready` inside `enqueue`, and so does a file longer than
// tw_hash_max_file_size (core/client_limits.h) without a cached digest: the
// one hash worker serves every user, and the engine alone decides about such
// a file. One that grew past the bound while queued joins `ready` when its
// hashing stops, through `on_sha1_computed`, still without a digest. The owner takes files from the front of
// `ready`. The cloud's answers, which every queue of the daemon hears, reach
// the owner through the delegate for each of its files with that digest; a
// clean or virus answer then takes those files out of the index.
//
// The index keeps every file from `enqueue` until the owner's `remove`, a
// clean or virus answer, or a hashing failure; it is unique by (serial, path)
// and ordered by SHA-1 as well. The owner must not change a file's path,
// serial or digests while it is in the index (the queue writes the digests).
// `input` and `ready` hold weak references: a file its owner let go of is
// skipped when its turn comes.
//
// T derives from tw_file_t and carries a `serial`. I/O thread only (the
// inventory's context). The queue lives in a shared_ptr (`create`): its posted
// hashing step holds a weak reference, and every call out to the owner holds a
// strong one. The delegate is not owned and must not remove files from inside
// the clean and virus calls (the queue erases them after the last call). It
// may stop or let go of its owner (and so of the queue) from inside any call:
// the queue watches the owner's liveness (the delegate's `liveness`, which
// the owner ends when it stops and which ends with it) and stops at once, so
// nothing reaches an owner that is gone or stopped, not even the rest of a
// cloud answer that names several of its files. The file record handed to
// the delegate is the one the owner enqueued.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/tuple/tuple.hpp>

#include "cf/exception.h"
#include "cf/liveness.h"
#include "cf/thread_check.h"
#include "core/client_limits.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/runtime.h"
#include "scan/cache.h"
#include "scan/gridd.h"
#include "scan/internal/hash_queue.h"
#include "scan/nimbusd.h"
#include "scan/verdict_services.h"
#include "scan_report.pb.h"

template <class T>
class tw_scan_queue_t : public tw_hash_queue_t::delegate_t, public std::enable_shared_from_this<tw_scan_queue_t<T>> {
    static_assert(std::is_base_of_v<tw_file_t, T>, "a scan queue holds file records");

public:
    using file_ptr = std::shared_ptr<T>;
    using serial_t = std::remove_cvref_t<decltype(std::declval<T&>().serial)>;

    // The owner's side. Cloud calls come with the file's cloud state set.
    class delegate {
    public:
        virtual ~delegate() = default;
        virtual void on_cloud_clean(const file_ptr& file) = 0;
        virtual void on_cloud_virus(const file_ptr& file, const vx::Virus& virus) = 0;
        virtual void on_cloud_unknown(const file_ptr& file) = 0;
        virtual void on_cloud_error(const file_ptr& file) = 0;
        // `enqueue` found the same (serial, path) in the index; the file is not queued.
        virtual void on_cannot_enqueue(const file_ptr& file) = 0;
        // Hashing failed; the file has left the index.
        virtual void on_cannot_compute_sha1(const file_ptr& file, const std::exception_ptr& error) = 0;
        // The file joined `ready` after its hashing: with its SHA-1 and the
        // cloud asked when it could be, or, grown past the bound for hashing,
        // with neither.
        virtual void on_sha1_computed(const file_ptr& file) = 0;

        // The owner's liveness, watched by the queue across each call above.
        const cf_liveness_t& liveness() const noexcept { return liveness_; }

    protected:
        // Ends with the owner; the owner ends it at once when it stops.
        cf_liveness_t liveness_;
    };

    struct by_serial_path {};
    struct by_sha1 {};
    // The serial, wherever in the record's classes it is declared.
    struct serial_of {
        using result_type = serial_t;
        result_type operator()(const file_ptr& file) const noexcept { return file->serial; }
    };
    using index_t = boost::multi_index_container<
        file_ptr,
        boost::multi_index::indexed_by<
            // Path first, then serial.
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<by_serial_path>,
                boost::multi_index::composite_key<file_ptr,
                                                  boost::multi_index::member<tw_file_t, std::string, &tw_file_t::path>,
                                                  serial_of>>,
            boost::multi_index::ordered_non_unique<
                boost::multi_index::tag<by_sha1>, boost::multi_index::member<tw_file_t, std::string, &tw_file_t::sha1>>>>;

    // Cloud states written into the file before each cloud call of the delegate.
    static constexpr std::uint32_t cloud_clean = tw_cloud_clean;
    static constexpr std::uint32_t cloud_unknown = tw_cloud_unknown;
    static constexpr std::uint32_t cloud_virus = tw_cloud_virus;
    static constexpr std::uint32_t cloud_error = tw_cloud_error;

    // Listens to gridd's clean answers and to nimbusd's four answers.
    // Files are hashed by the services' hash worker in the turns of the user
    // `uid`, each opened as `user` (null: the daemon; tw_hash_worker_t) and
    // asked of nimbusd as that user's;
    // digests are cached in the services' cache.
    static std::shared_ptr<tw_scan_queue_t> create(const tw_verdict_services_t& services, delegate* owner,
                                                   std::uint32_t uid = 0, tw_credentials_ptr user = nullptr) {
        return std::shared_ptr<tw_scan_queue_t>(new tw_scan_queue_t(services, owner, uid, std::move(user)));
    }

    tw_scan_queue_t(const tw_scan_queue_t&) = delete;
    tw_scan_queue_t& operator=(const tw_scan_queue_t&) = delete;

    void enqueue(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        if (!index.insert(file).second) {
            delegate_->on_cannot_enqueue(file);
            return;
        }
        if (!tw_gridd_enabled(services_.runtime.config()) && !services_.nimbusd.is_available()) {
            ready.push_back(file);
            return;
        }
        const tw_cache_t::sha1_lookup_t cached = services_.cache.get_sha1(file->key(), file->ctime);
        if (cached.status == tw_cache_t::hit) {
            sha1_ready(file, tw_hash_set_t{cached.sha1, std::string()});
            return;
        }
        if (std::cmp_greater(file->size, tw_hash_max_file_size)) {
            ready.push_back(file);
            return;
        }
        file->sha1_time = tw_cache_seconds();
        input.push_back(file);
        schedule_hashing();
    }

    // Takes the file's (serial, path) out of the index; true if it was there.
    bool remove(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        auto& by_key = index.template get<by_serial_path>();
        const auto it = by_key.find(boost::make_tuple(file->path, file->serial));
        if (it == by_key.end()) return false;
        by_key.erase(it);
        return true;
    }

    // Puts the file back on `ready` (after a lock wait or a delay) if the
    // index still holds its (serial, path).
    void push_ready(const file_ptr& file) {
        CF_ASSERT_IO_THREAD(io());
        auto& by_key = index.template get<by_serial_path>();
        if (by_key.find(boost::make_tuple(file->path, file->serial)) != by_key.end()) ready.push_back(file);
    }

    // Files of this queue being hashed now.
    std::size_t hashing() const { return hash_queue_.size(); }

private:
    tw_scan_queue_t(const tw_verdict_services_t& services, delegate* owner, std::uint32_t uid,
                    tw_credentials_ptr user)
        : services_(services),
          delegate_(owner),
          uid_(uid),
          hash_queue_(services.runtime.io_context(), services.hash_worker, this, uid, std::move(user)) {
        grid_clean_ = services.gridd.grid_clean_signal.connect(
            [this](const std::string& sha1) { on_cloud(sha1, cloud_clean, true, [this](const file_ptr& f) {
                                                   delegate_->on_cloud_clean(f);
                                               }); });
        tw_nimbusd_t& nimbusd = services.nimbusd;
        clean_ = nimbusd.clean_signal.connect([this](const std::string& sha1) {
            on_cloud(sha1, cloud_clean, true, [this](const file_ptr& f) { delegate_->on_cloud_clean(f); });
        });
        unknown_ = nimbusd.unknown_signal.connect([this](const std::string& sha1) {
            on_cloud(sha1, cloud_unknown, false, [this](const file_ptr& f) { delegate_->on_cloud_unknown(f); });
        });
        virus_ = nimbusd.virus_signal.connect([this](const std::string& sha1, const vx::Virus& virus) {
            on_cloud(sha1, cloud_virus, true, [this, &virus](const file_ptr& f) { delegate_->on_cloud_virus(f, virus); });
        });
        error_ = nimbusd.error_signal.connect([this](const std::string& sha1) {
            on_cloud(sha1, cloud_error, false, [this](const file_ptr& f) { delegate_->on_cloud_error(f); });
        });
    }

    boost::asio::io_context& io() const { return services_.runtime.io_context(); }

    // The index entry of exactly this record, or end().
    auto find_in_index(const file_ptr& file) {
        auto& by_key = index.template get<by_serial_path>();
        const auto it = by_key.find(boost::make_tuple(file->path, file->serial));
        return it != by_key.end() && *it == file ? it : by_key.end();
    }
    bool erase_from_index(const file_ptr& file) {
        const auto it = find_in_index(file);
        if (it == index.template get<by_serial_path>().end()) return false;
        index.template get<by_serial_path>().erase(it);
        return true;
    }

    void schedule_hashing() {
        if (hashing_posted_) return;
        std::weak_ptr<tw_scan_queue_t> weak = this->shared_from_this();
        boost::asio::post(io(), [weak = std::move(weak)] {
            if (const auto self = weak.lock()) self->hash_step();
        });
        hashing_posted_ = true;
    }

    void hash_step() {
        CF_ASSERT_IO_THREAD(io());
        hashing_posted_ = false;
        while (!input.empty() && hash_queue_.size() < hash_limit) {
            const file_ptr file = input.front().lock();
            input.pop_front();
            if (file) hash_queue_.enqueue(file);
        }
    }

    static file_ptr as_record(const std::shared_ptr<const tw_file_t>& file) {
        // The hash queue hands back the records this queue gave it.
        return std::static_pointer_cast<T>(std::const_pointer_cast<tw_file_t>(file));
    }

    void on_hashed(const std::shared_ptr<const tw_file_t>& hashed, const tw_hash_set_t& digests) override {
        CF_ASSERT_IO_THREAD(io());
        const auto self = this->shared_from_this();  // the owner may let go from inside its calls
        const file_ptr file = as_record(hashed);
        // The digest is good for the file whether or not this queue still wants it.
        services_.cache.put_sha1(file->key(), file->ctime, file->sha1_time, digests.sha1);
        const auto owner = delegate_->liveness().watch();
        sha1_ready(file, digests);
        if (owner.alive()) schedule_hashing();
    }

    void on_hash_failed(const std::shared_ptr<const tw_file_t>& hashed, const std::exception_ptr& error) override {
        CF_ASSERT_IO_THREAD(io());
        const auto self = this->shared_from_this();
        const file_ptr file = as_record(hashed);
        if (find_in_index(file) == index.template get<by_serial_path>().end()) return;
        const auto owner = delegate_->liveness().watch();
        if (!owner.alive()) return;
        if (cf_error_code_from_exception_ptr(error) == boost::system::error_code(vx::EC_LIMIT_REACHED)) {
            // Grown past the bound for hashing: the engine alone decides.
            ready.push_back(file);
            delegate_->on_sha1_computed(file);
            if (owner.alive()) schedule_hashing();
            return;
        }
        delegate_->on_cannot_compute_sha1(file, error);
        if (!owner.alive()) return;
        erase_from_index(file);
        schedule_hashing();
    }

    void sha1_ready(const file_ptr& file, const tw_hash_set_t& digests) {
        auto& by_key = index.template get<by_serial_path>();
        const auto it = find_in_index(file);
        if (it == by_key.end()) return;  // the owner is done with it: nobody to ask for
        if (delegate_->liveness().ended()) return;
        by_key.modify(it, [&](file_ptr& f) {
            f->sha1 = digests.sha1;
            f->sha256 = digests.sha256;
        });
        // The ask time is stamped only when the cloud is really asked: an
        // owner holds an engine threat for a cloud answer only then.
        const bool grid = tw_gridd_enabled(services_.runtime.config());
        tw_nimbusd_t& nimbusd = services_.nimbusd;
        const bool nimbus = nimbusd.is_available() &&
                            nimbusd.check_file(file->sha1, file->path, static_cast<std::uint32_t>(file->size),
                                               std::string(), uid_);
        if (grid) services_.gridd.ask(file->sha1);
        if (grid || nimbus) file->cloud_ask_time = std::chrono::steady_clock::now();
        ready.push_back(file);
        delegate_->on_sha1_computed(file);
    }

    // One cloud answer for every file of the index with this digest.
    template <class Call>
    void on_cloud(const std::string& sha1, std::uint32_t state, bool takes_out, const Call& call) {
        CF_ASSERT_IO_THREAD(io());
        if (sha1.empty()) return;  // files not hashed yet carry an empty digest
        const auto self = this->shared_from_this();
        const auto range = index.template get<by_sha1>().equal_range(sha1);
        const std::vector<file_ptr> files(range.first, range.second);
        const auto owner = delegate_->liveness().watch();
        for (const file_ptr& file : files) {
            // The owner stopped or let go inside the call before: the rest is nobody's.
            if (!owner.alive()) return;
            file->cloud_state = state;
            call(file);
        }
        if (!owner.alive()) return;
        if (takes_out) {
            for (const file_ptr& file : files) erase_from_index(file);
        }
    }

    const tw_verdict_services_t services_;
    delegate* delegate_;
    // Whose turns hash the files and whose share their cloud questions take.
    const std::uint32_t uid_;

public:
    // Open to the owner: it counts the index, takes files from the front of
    // `ready`, and may clear all three when it stops.
    index_t index;
    std::deque<std::weak_ptr<T>> input;

private:
    tw_hash_queue_t hash_queue_;

public:
    std::deque<std::weak_ptr<T>> ready;

private:
    bool hashing_posted_ = false;

public:
    // Most files of this queue in the hash queue at once; the file scanner
    // sets four times its in-flight limit right after `create`.
    std::size_t hash_limit = 128;

private:
    boost::signals2::scoped_connection grid_clean_;
    boost::signals2::scoped_connection clean_;
    boost::signals2::scoped_connection unknown_;
    boost::signals2::scoped_connection virus_;
    boost::signals2::scoped_connection error_;
};
