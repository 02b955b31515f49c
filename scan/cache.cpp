/*
 * Stores and finds scan results per file in one container with two orders: by key for lookups and
 * by last use for eviction. A put takes the entry's old size out of the usage, changes the entry,
 * adds the new size, moves it to the front and purges from the back; a lookup moves the entry only
 * on a hit. The configuration signal sets the bound, and nothing is stored before it has. A new
 * core fingerprint leaves the entries alone until get_report() meets them. The running usage must
 * equal the sum over the entries whenever an operation ends normally, because purging relies on
 * it.
 */
#include "scan/cache.h"

#include <ctime>
#include <iterator>
#include <new>

#include <boost/algorithm/hex.hpp>

#include "cf/log.h"
#include "cf/thread_check.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/report_errors.h"

// Debug lines cost a string build each; they are built only when asked for.
#define TW_CACHE_DEBUG(stream_expr)                          \
    do {                                                     \
        if (debug_lines()) CF_LOG(CF_DEBUG, "Cache: " << stream_expr); \
    } while (0)

namespace {

// Steps common to every kind of options: time-out, heuristics, nesting and
// compression (unsigned comparisons: a limit not hit never refuses).
template <class T>
bool refuses_common(const tw_report_limits_t& limits, const T& options) {
    // Here 0 means no limit on both sides. A report that stopped at 5000 ms is refused to an asker
    // with 10000 or 0, and serves one with 5000 or 3000.
    if (limits.timeout != 0 && (options.scan_timeout_ms() == 0 || limits.timeout < options.scan_timeout_ms()))
        return true;
    // One-sided: an asker who does not want heuristics takes a report made with or without them.
    if (!limits.heuristic && options.heuristic_analysis()) return true;
    return limits.packer_level < options.packer_max_level() || limits.archive_level < options.archive_max_level() ||
           limits.mail_level < options.mail_max_level() ||
           limits.container_level < options.container_max_level() ||
           limits.compression_ratio < options.max_compression_ratio();
}

bool refuses(const tw_report_limits_t& limits, const tw::ScanRequest& options) {
    return refuses_common(limits, options) || limits.object_size < options.max_size_to_extract();
}

// Flows and proxies send no extract limit: the engine extracts without one,
// so a report stopped at the object size is never good enough for them.
bool refuses(const tw_report_limits_t& limits, const tw::FlowOptions& options) {
    // UINT64_MAX is the value of an object size limit that was not hit, so anything lower means
    // extraction was cut short.
    return refuses_common(limits, options) || limits.object_size != UINT64_MAX;
}

bool refuses(const tw_report_limits_t& limits, const tw::ProxyOptions& options) {
    return refuses_common(limits, options) || limits.object_size != UINT64_MAX;
}

}  // namespace

std::int64_t tw_cache_seconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// The fingerprint is copied first, since the signal only brings later changes.
tw_cache_t::tw_cache_t(tw_runtime_t& runtime)
    : runtime_(runtime), core_fingerprint_(runtime.core_fingerprint()) {
    config_connection_ = runtime.config_signal.connect([this](const tw_config_t& c) { on_config(c); });
    fingerprint_connection_ =
        runtime.fingerprint_signal.connect([this](const std::string& f) { on_fingerprint(f); });
}

// The scoped connections are the last members and so are destroyed first, which cuts off the slots
// before the entries go.
tw_cache_t::~tw_cache_t() = default;

bool tw_cache_t::debug() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return debug_;
}

std::uint64_t tw_cache_t::max_size() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return max_size_;
}

const std::string& tw_cache_t::core_fingerprint() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return core_fingerprint_;
}

std::uint64_t tw_cache_t::entry_count() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return entries_.size();
}

std::uint64_t tw_cache_t::memory_usage() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    return usage_;
}

// Walks all entries, so its cost grows with the cache, unlike memory_usage().
std::uint64_t tw_cache_t::recount_usage() const {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    std::uint64_t sum = 0;
    for (const entry_t& entry : entries_) sum += entry.accounted_size();
    return sum;
}

bool tw_cache_t::debug_lines() const { return debug_ && cf_log_enabled(CF_DEBUG); }

// "ino:dev ctime SHA1|- report_time|- size"
std::string tw_cache_t::entry_text(const entry_t& entry) {
    std::string text = std::to_string(entry.key.ino) + ":" + std::to_string(entry.key.dev) + " " +
                       std::to_string(entry.ctime) + " ";
    if (entry.sha1.empty()) {
        text += "- ";
    } else {
        boost::algorithm::hex(entry.sha1, std::back_inserter(text));
        text += " ";
    }
    text += entry.report.empty() ? std::string("- ") : std::to_string(entry.report_time) + " ";
    text += std::to_string(entry.accounted_size());
    return text;
}

// Relocating only relinks the entry, so iterators stay valid and callers go on using `it`
// afterwards.
void tw_cache_t::to_front(key_iterator it) {
    entries_.get<1>().relocate(entries_.get<1>().begin(), entries_.project<1>(it));
}

tw_cache_t::sha1_lookup_t tw_cache_t::get_sha1(const tw_file_key_t& key, std::int64_t ctime) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    sha1_lookup_t result;
    auto& by_key_index = entries_.get<by_key>();
    const auto it = by_key_index.find(key);
    if (it == by_key_index.end() || it->sha1.empty()) return result;
    // With a change time of 100, a digest begun at 100 gives `changed` and one begun at 101 is a
    // hit. The entry stays in place either way.
    if (it->ctime != ctime || it->sha1_time == ctime) {
        result.status = changed;
        return result;
    }
    to_front(it);
    result.status = hit;
    result.sha1 = it->sha1;
    result.time = it->sha1_time;
    return result;
}

void tw_cache_t::put_sha1(const tw_file_key_t& key, std::int64_t ctime, std::int64_t time, const std::string& sha1) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (max_size_ == 0) return;
    auto& by_key_index = entries_.get<by_key>();
    const auto it = by_key_index.find(key);
    if (it != by_key_index.end()) {
        if (it->ctime == ctime && it->sha1 == sha1) return;
        TW_CACHE_DEBUG("has new sha1 " << entry_text(*it));
        // The old size must come out before the strings change. An entry with a 200-byte report
        // and no digest counts 297; a 20-byte digest makes it 317, or 117 if the change time is
        // new and the report is dropped.
        usage_ -= it->accounted_size();
        // A new change time means the stored report describes earlier content, so it must not live
        // on beside the new digest.
        if (it->ctime != ctime) {
            it->report.clear();
            it->report_time = 0;
            it->ctime = ctime;
        }
        try {
            it->sha1 = sha1;
        } catch (const std::bad_alloc&) {
            // Its size is already out of the usage.
            by_key_index.erase(it);
            throw;
        }
        it->sha1_time = time;
        usage_ += it->accounted_size();
        to_front(it);
        TW_CACHE_DEBUG("updated " << entry_text(*it));
    } else {
        entry_t entry;
        entry.key = key;
        entry.ctime = ctime;
        entry.sha1_time = time;
        entry.sha1 = sha1;
        TW_CACHE_DEBUG("cached " << entry_text(entry));
        // The size is read before the move empties the entry's strings.
        usage_ += entry.accounted_size();
        entries_.get<1>().push_front(std::move(entry));
    }
    // The entry just stored is at the front and is evicted last, but it can be: a 20-byte digest
    // alone counts 117, so it does not stay under a smaller bound.
    purge();
}

tw_cache_t::report_t tw_cache_t::get_report(const tw_file_key_t& key, std::int64_t ctime, const refuse_t& refuse) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    report_t result;
    auto& by_key_index = entries_.get<by_key>();
    const auto it = by_key_index.find(key);
    if (it == by_key_index.end() || it->report.empty()) return result;
    if (it->ctime != ctime || it->report_time == ctime) {
        result.status = changed;
        result.time = it->report_time;
        return result;
    }
    // Stored reports lack the required `object`: a full parse would fail.
    vx::ScanReport report;
    report.ParsePartialFromString(it->report);
    // While the runtime's fingerprint is empty, reports of any core are accepted.
    if (!core_fingerprint_.empty() && report.core_fingerprint() != core_fingerprint_) {
        usage_ -= it->accounted_size();
        // A digest does not depend on the engine core, so only the report half is lost. The lookup
        // then ends as a plain miss, not as `changed`.
        if (!it->sha1.empty()) {
            TW_CACHE_DEBUG("bogus fingerprint " << entry_text(*it) << ", keep sha1 in cache");
            it->report.clear();
            it->report.shrink_to_fit();
            it->report_time = 0;
            usage_ += it->accounted_size();
        } else {
            TW_CACHE_DEBUG("bogus fingerprint " << entry_text(*it));
            by_key_index.erase(it);
        }
        return result;
    }
    // A refused report stays cached and keeps its place in the order, as it may still serve an
    // asker with lower limits. An empty `refuse` accepts any report.
    if (refuse && refuse(report)) return result;
    to_front(it);
    result.status = hit;
    result.time = it->report_time;
    result.report = std::move(report);
    return result;
}

template <class T>
tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t& key, std::int64_t ctime, const T& options) {
    // The type of `options` picks the refuses() overload. Capturing it by reference is enough,
    // because get_report() calls the lambda before it returns.
    return get_report(key, ctime,
                      [&options](const vx::ScanReport& r) { return refuses(tw_report_limits(r), options); });
}

// The template's body is visible only here, so another options type needs its own refuses()
// overload, a line here and its extern twin in the header.
template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::ScanRequest&);
template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::ProxyOptions&);
template tw_cache_t::report_t tw_cache_t::report(const tw_file_key_t&, std::int64_t, const tw::FlowOptions&);

void tw_cache_t::put_report(const tw_file_key_t& key, std::int64_t ctime, std::int64_t time, vx::ScanReport report) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    if (max_size_ == 0) return;
    // An entry already stored for the file is left as it was.
    if (tw_report_has_hard_error(report)) {
        TW_CACHE_DEBUG("skip caching error " << key.ino << ":" << key.dev << " " << ctime);
        return;
    }
    report.clear_object();
    // Partial, because `object` is a required field and has just been cleared.
    std::string bytes = report.SerializePartialAsString();

    auto& by_key_index = entries_.get<by_key>();
    const auto it = by_key_index.find(key);
    const bool found = it != by_key_index.end();

    // The size the entry would have: a digest survives only with the same ctime.
    entry_t would_be;
    would_be.key = key;
    would_be.ctime = ctime;
    would_be.report_time = time;
    if (found && it->ctime == ctime) {
        would_be.sha1 = it->sha1;
        would_be.sha1_time = it->sha1_time;
    }
    // Storing it would evict everything else and then itself.
    if (bytes.size() + would_be.sha1.size() + entry_overhead > max_size_) {
        if (debug_lines()) {
            would_be.report = std::move(bytes);
            CF_LOG(CF_DEBUG, "Cache: too large " << entry_text(would_be));
        }
        return;
    }

    if (found) {
        if (it->ctime == ctime && it->report == bytes) return;
        TW_CACHE_DEBUG("has new report " << entry_text(*it));
        usage_ -= it->accounted_size();
        if (it->ctime != ctime) {
            it->sha1.clear();
            it->sha1_time = 0;
            it->ctime = ctime;
        }
        it->report_time = time;
        // Moving the string allocates nothing, so this path needs no handler like the one in
        // put_sha1().
        it->report = std::move(bytes);
        usage_ += it->accounted_size();
        to_front(it);
        TW_CACHE_DEBUG("updated " << entry_text(*it));
    } else {
        would_be.report = std::move(bytes);
        TW_CACHE_DEBUG("cached report " << entry_text(would_be));
        usage_ += would_be.accounted_size();
        entries_.get<1>().push_front(std::move(would_be));
    }
    purge();
}

void tw_cache_t::purge() {
    if (max_size_ == 0) {
        // Each entry counts at least 97 bytes, so a usage of 0 means there is nothing to clear.
        if (usage_ != 0) {
            entries_.clear();
            usage_ = 0;
            TW_CACHE_DEBUG("cache cleared");
        }
        return;
    }
    auto& lru = entries_.get<1>();
    // A usage above the bound implies at least one entry, which is what makes std::prev valid; the
    // loop ends at the latest when the last entry takes the usage to 0.
    while (usage_ > max_size_) {
        const auto last = std::prev(lru.end());
        TW_CACHE_DEBUG("purged " << entry_text(*last));
        usage_ -= last->accounted_size();
        lru.erase(last);
    }
    TW_CACHE_DEBUG("size " << entries_.size() << " mem usage " << usage_ << " of " << max_size_);
}

void tw_cache_t::on_config(const tw_config_t& config) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    // Set before the size is handled, so the lines logged below already follow the new setting.
    debug_ = config.debug_cache();
    const std::uint64_t size = config.max_cache_size();
    if (size != max_size_) {
        max_size_ = size;
        TW_CACHE_DEBUG("using MaxCacheSize = " << size);
        purge();
    }
}

void tw_cache_t::on_fingerprint(const std::string& fingerprint) {
    CF_ASSERT_IO_THREAD(runtime_.io_context());
    TW_CACHE_DEBUG("core fingerprint changed to (" << boost::algorithm::hex(fingerprint) << ")");
    // No entry is scanned here; a report of the former core keeps its bytes in the usage until it
    // is looked up or evicted.
    core_fingerprint_ = fingerprint;
}
