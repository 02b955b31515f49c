// Many quarantines into one directory while another thread reads it as a
// sync does: the reader never finds a data file without its info file, never
// an info file that does not parse, and, holding the directory's lock, never
// an info file whose data file is still on its way. Every announced entry
// reads back afterwards. TW_QSTORE_RACE_FILES sets the number of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "quarantine/internal/qdir_lock.h"
#include "tests/support/fake_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_store.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string stem(const std::string& name) { return name.substr(0, name.size() - 3); }

// What the reader saw; the first fault of each kind is kept for the message.
struct reader_findings_t {
    std::atomic<int> passes{0};
    std::atomic<int> locked_passes{0};
    std::atomic<int> faults{0};
    std::mutex mutex;
    std::string first_fault;

    void fault(const std::string& what) {
        if (faults++ == 0) {
            std::lock_guard<std::mutex> guard(mutex);
            first_fault = what;
        }
    }
};

// One pass over the directory: every data file has its info file; every info
// file parses; with `locked` (the directory's lock held), every info file
// has its data file too.
void read_pass(int dir, const std::string& qdir, bool locked, reader_findings_t& found) {
    for (const std::string& name : tw_test::names_in(qdir)) {
        struct stat st;
        if (ends_with(name, ".d2")) {
            if (::fstatat(dir, (stem(name) + ".i2").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                found.fault("data file without its info file: " + name);
            }
        } else if (ends_with(name, ".i2")) {
            const std::optional<vx::QEntry> entry = tw_test::read_info(qdir, stem(name));
            if (!entry) {
                found.fault("info file that does not parse: " + name);
            } else if (entry->entry_id() != stem(name)) {
                found.fault("info file of another entry: " + name);
            }
            if (locked && ::fstatat(dir, (stem(name) + ".d2").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                found.fault("info file alone under the lock: " + name);
            }
        } else if (locked) {
            found.fault("leftover under the lock: " + name);
        }
    }
}

TEST(QuarantineRace, ReadersOfTheDirectoryNeverSeeAHalfMadeEntry) {
    tw_test::scoped_capture_log_t log;
    tw_test::fake_flags_t flags;
    tw_test::store_fixture_t fx(&flags);
    const int count = static_cast<int>(tw_test::env_number("TW_QSTORE_RACE_FILES", 300));

    std::vector<std::shared_ptr<tw_threat_t>> threats;
    std::map<std::string, std::string> digest_of;  // path -> SHA-256
    for (int i = 0; i < count; ++i) {
        const std::string path = fx.file("race/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                                         "content of file " + std::to_string(i) + "\n");
        digest_of[path] = tw_test::sha256_of(path);
        threats.push_back(tw_test::threat_for(path));
    }

    const tw_fd_t dir(::open(fx.qdir().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    struct stat dst;
    ASSERT_EQ(::fstat(dir.get(), &dst), 0);
    const tw_file_key_t key = tw_file_key_t::from_stat(dst);

    reader_findings_t found;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            read_pass(dir.get(), fx.qdir(), false, found);
            ++found.passes;
            const tw_qdir_lock_t lock = tw_lock_quarantine_dir(key);
            read_pass(dir.get(), fx.qdir(), true, found);
            ++found.locked_passes;
        }
    });

    std::vector<tw_test::store_outcome_t> outs(threats.size());
    for (std::size_t i = 0; i < threats.size(); ++i) fx.start_quarantine(threats[i], outs[i]);
    for (auto& out : outs) fx.finish(out);
    // Work went on while the reader read.
    const int passes_during_work = found.locked_passes;
    stop = true;
    reader.join();

    {
        std::lock_guard<std::mutex> guard(found.mutex);
        EXPECT_EQ(found.faults, 0) << found.first_fault;
    }
    EXPECT_GT(passes_during_work, 0);
    ASSERT_EQ(fx.announced().size(), threats.size());
    for (std::size_t i = 0; i < outs.size(); ++i) {
        ASSERT_FALSE(outs[i].ec) << outs[i].ec.message();
        ASSERT_TRUE(outs[i].announced);
        const vx::QEntry& entry = *outs[i].announced;
        const std::optional<vx::QEntry> stored = fx.info(entry.entry_id());
        ASSERT_TRUE(stored) << "every announced entry reads back";
        vx::QEntry expected = entry;
        expected.clear_chunk_id();
        expected.clear_quarantine_dir();
        EXPECT_EQ(stored->SerializeAsString(), expected.SerializeAsString());
        const std::string original = threats[i]->report().object();
        EXPECT_EQ(tw_test::sha256_of(fx.qdir() + "/" + entry.entry_id() + ".d2"), digest_of[original]);
    }
    EXPECT_EQ(tw_test::names_in(fx.qdir()).size(), 2 * threats.size());
}

}  // namespace
