#include "quarantine/internal/placement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/file.h"
#include "core/quarantine_name.h"
#include "quarantine/internal/qdir.h"
#include "tests/support/accounts.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_mount.h"
#include "tests/support/test_util.h"
#include "tests/support/user_lines_clock.h"

namespace {

using boost::filesystem::filesystem_error;
using tw_test::child_check;

constexpr uid_t user_a = 6001;
constexpr uid_t user_b = 6002;
constexpr uid_t no_account = 6099;

void make_dir(const std::string& p, uid_t owner = 0, mode_t mode = 0755) {
    child_check(::mkdir(p.c_str(), mode) == 0, "mkdir " + p);
    child_check(::chown(p.c_str(), owner, owner) == 0 && ::chmod(p.c_str(), mode) == 0, "chown/chmod " + p);
}

void make_file(const std::string& p, uid_t owner) {
    tw_test::write_file(p, "infected");
    child_check(::chown(p.c_str(), owner, owner) == 0, "chown " + p);
}

struct stat status_of(const std::string& p) {
    struct stat st;
    child_check(::lstat(p.c_str(), &st) == 0, "lstat " + p);
    return st;
}

// Every object named ".vorlo.quarantine" below `base`, links not followed, sorted.
std::vector<std::string> quarantines_below(const std::string& base) {
    std::vector<std::string> found;
    namespace fs = boost::filesystem;
    for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
        if (it->path().filename() == tw_quarantine_dir_name) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n  " + l;
    return out;
}

// The world of one placement: the test's directory `base` on the machine's
// disk, a private tmpfs volume mounted at `vol` inside it (the name holds a
// quote and an ampersand, as log lines must escape them), the accounts of
// users A and B with homes vol/home/a and vol/home/b, and the working
// directory in `base`/accounts. Walks end at the volume's top, never at "/".
struct world_t {
    std::string base;
    std::string vol;
    std::string home_a;
    std::string home_b;
};

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tw_test::mount_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = tw_test::accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // Runs `body` in a child with a fresh world.
    void in_world(const std::function<void(const world_t&, tw_test::capture_log_t&)>& body) {
        // A fresh directory for every world: a table runs several in one test.
        const std::string base = dir / ("world" + std::to_string(worlds++));
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        TW_EXPECT_CHILD_OK(tw_test::run_in_mount_namespace([&] {
            world_t w{base, base + "/v\"&ol", "", ""};
            child_check(::mkdir(w.vol.c_str(), 0755) == 0, "mkdir vol");
            tw_test::mount_tmpfs(w.vol);
            make_dir(w.vol + "/home");
            w.home_a = w.vol + "/home/a";
            w.home_b = w.vol + "/home/b";
            make_dir(w.home_a, user_a);
            make_dir(w.home_b, user_b);
            make_dir(base + "/accounts");
            tw_test::use_accounts(base + "/accounts",
                                  {{"a", user_a, user_a, w.home_a}, {"b", user_b, user_b, w.home_b}});
            tw_test::scoped_capture_log_t log;
            body(w, *log);
        }));
    }

    tw_test::temp_dir_t dir;
    int worlds = 0;
};

// Checks the answer, the quarantine directories that exist afterwards and the
// Debug and Warning lines of the placement.
void expect_placement(const world_t& w, tw_test::capture_log_t& log, const std::string& file,
                      const std::string& expected, const std::vector<std::string>& quarantines,
                      const std::vector<std::string>& lines) {
    log.clear();
    const std::string got = tw_select_quarantine(file).string();
    child_check(got == expected, "placed in " + got + ", expected " + expected);
    child_check(S_ISDIR(status_of(got).st_mode), got + " is no directory");
    const std::vector<std::string> now = quarantines_below(w.base);
    std::vector<std::string> sorted = quarantines;
    std::sort(sorted.begin(), sorted.end());
    child_check(now == sorted, "quarantine directories:" + joined(now));
    std::vector<std::string> logged;
    for (const std::string& l : log.lines()) {
        // The home lookup's own lines are checked where they matter.
        if (l.find("Quarantine: ") != std::string::npos && l.find("home directory detected") == std::string::npos &&
            (l.find(": no home directory") != std::string::npos || l.find("getpwuid_r") != std::string::npos ||
             l.find("invalid home directory") != std::string::npos || l.find("Quarantine: stat:") != std::string::npos)) {
            continue;
        }
        logged.push_back(l);
    }
    child_check(logged == lines, "log lines:" + joined(logged));
}

std::string q(const std::string& dir) { return dir + "/" + tw_quarantine_dir_name; }

std::string mountpoint_line(const world_t& w) {
    return "Debug: Quarantine: mountpoint detected " + tw_quoted_path(w.vol);
}

TEST_F(PlacementTest, AFileOutsideAnyHomeGoesToANewQuarantineAtTheTopOfItsVolume) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        make_dir(w.vol + "/data");
        make_dir(w.vol + "/data/deep");
        make_file(w.vol + "/data/deep/f", user_a);
        expect_placement(w, log, w.vol + "/data/deep/f", q(w.vol), {q(w.vol)}, {mountpoint_line(w)});
        const struct stat st = status_of(q(w.vol));
        child_check((st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid(), "volume quarantine mode or owner");
        // The next file finds it on the way.
        make_file(w.vol + "/g", user_b);
        expect_placement(w, log, w.vol + "/g", q(w.vol), {q(w.vol)},
                         {"Debug: Quarantine: found existing " + tw_quoted_path(q(w.vol))});
    });
}

TEST_F(PlacementTest, AnAcceptableQuarantineInTheFilesOwnDirectoryWins) {
    struct case_t {
        const char* name;
        uid_t owner;
        mode_t mode;
    } const cases[] = {
        {"root's, private", 0, 0700},
        {"the file owner's, private", user_a, 0700},
        {"the file owner's, readable by all", user_a, 0755},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_world([&](const world_t& w, tw_test::capture_log_t& log) {
            const std::string sub = w.home_a + "/sub";
            make_dir(sub, user_a);
            make_dir(q(sub), c.owner, c.mode);
            make_dir(q(w.vol), 0, 0700);
            make_file(sub + "/f", user_a);
            expect_placement(w, log, sub + "/f", q(sub), {q(sub), q(w.vol)},
                             {"Debug: Quarantine: found existing " + tw_quoted_path(q(sub))});
        });
    }
}

TEST_F(PlacementTest, AForeignOrOpenQuarantineIsSkippedForTheTopOfTheVolume) {
    struct case_t {
        const char* name;
        uid_t owner;
        mode_t mode;
    } const cases[] = {
        {"another user's, open to all", user_b, 0777},
        {"another user's, private", user_b, 0700},
        {"the file owner's, group-writable", user_a, 0770},
        {"root's, writable by others", 0, 0703},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_world([&](const world_t& w, tw_test::capture_log_t& log) {
            const std::string shared = w.vol + "/shared";
            make_dir(shared, 0, 01777);
            make_dir(q(shared), c.owner, c.mode);
            make_file(shared + "/f", user_a);
            expect_placement(w, log, shared + "/f", q(w.vol), {q(w.vol), q(shared)},
                             {"Warning: Quarantine: foreign directory skipped " + tw_quoted_path(q(shared)),
                              mountpoint_line(w)});
            const struct stat st = status_of(q(shared));
            child_check(st.st_uid == c.owner && (st.st_mode & 07777) == c.mode, "the foreign directory changed");
        });
    }
}

// Whatever stands at the volume top's name (a user reached the volume first)
// stops nobody's quarantine there: the daemon passes it over with an Error
// line and uses a directory of its own kind beside it, made once and found
// again by the next placement.
TEST_F(PlacementTest, AForeignDirectoryAtTheTopOfTheVolumeIsPassedOverForOneOfTheDaemonsOwn) {
    struct case_t {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* warning;  // the walk's own line about it, "" for none
    } const cases[] = {
        {"another user's directory", [](const std::string& at) { make_dir(at, user_b, 0700); },
         "Warning: Quarantine: foreign directory skipped "},
        {"root's directory open to all", [](const std::string& at) { make_dir(at, 0, 01777); },
         "Warning: Quarantine: foreign directory skipped "},
        {"a user's file", [](const std::string& at) { make_file(at, user_b); },
         "Warning: Quarantine: not a directory, left in place: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_world([&](const world_t& w, tw_test::capture_log_t& log) {
            make_dir(w.vol + "/data");
            c.plant(q(w.vol));
            const struct stat planted = status_of(q(w.vol));
            make_file(w.vol + "/data/f", user_a);
            log.clear();
            const std::string got = tw_select_quarantine(w.vol + "/data/f").string();
            const std::string prefix = q(w.vol) + ".";
            child_check(got.compare(0, prefix.size(), prefix) == 0 && got.size() > prefix.size(),
                        "placed in " + got);
            const struct stat st = status_of(got);
            child_check(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700,
                        "the daemon's own directory");
            child_check(tw_is_quarantine_file(got + "/6f1c2a3b-0d4e-4f50-8a61-000000000001.d2"),
                        "its data files are known as such to the scanners");
            const std::string error =
                "Error: Quarantine: foreign directory at the top of the volume passed over " + tw_quoted_path(q(w.vol));
            child_check(log.has(error), "no Error line:" + joined(log.lines()));
            child_check(*c.warning == '\0' || log.has_part(c.warning), "no line about it:" + joined(log.lines()));
            const struct stat after = status_of(q(w.vol));
            child_check(after.st_ino == planted.st_ino && after.st_uid == planted.st_uid &&
                            after.st_mode == planted.st_mode,
                        "the foreign object changed");
            // The next placement on the volume finds the same one.
            make_file(w.vol + "/data/g", 0);
            child_check(tw_select_quarantine(w.vol + "/data/g").string() == got, "another directory the second time");
        });
    }
}

// A user who reached the volume's top first cannot make the daemon write the
// foreign directory's Error line on every quarantine there: the line is the
// file owner's, written once a minute for a user and every time for root; the
// clock is the test's.
TEST_F(PlacementTest, TheForeignDirectorysErrorLineIsWrittenOnceAMinuteForEachUserAndAlwaysForRoot) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        tw_test::user_lines_clock_t clock;
        make_dir(w.vol + "/data");
        make_dir(q(w.vol), no_account, 0700);
        for (const uid_t owner : {user_a, user_b, uid_t{0}}) {
            make_file(w.vol + "/data/" + std::to_string(owner), owner);
        }
        const std::string error =
            "Error: Quarantine: foreign directory at the top of the volume passed over " + tw_quoted_path(q(w.vol));
        struct case_t {
            const char* name;
            uid_t owner;
            int placements;
            std::size_t lines;
        } const cases[] = {
            {"a user's files", user_a, 3, 1},
            {"the same user's within the minute", user_a, 2, 0},
            {"another user's, counted apart", user_b, 2, 1},
            {"root's", 0, 3, 3},
        };
        for (const case_t& c : cases) {
            log.clear();
            for (int i = 0; i < c.placements; ++i) tw_select_quarantine(w.vol + "/data/" + std::to_string(c.owner));
            const std::size_t got = log.lines_starting(error).size();
            child_check(got == c.lines, std::string(c.name) + ": " + std::to_string(got) + " Error lines:" +
                                            joined(log.lines()));
        }
        clock.now += std::chrono::seconds(60);
        log.clear();
        tw_select_quarantine(w.vol + "/data/" + std::to_string(user_a));
        child_check(log.lines_starting(error).size() == 1, "none a minute later:" + joined(log.lines()));
    });
}

// The volume's top when the daemon last read it, as its access time tells on
// a mount that stamps every read (strictatime).
struct timespec read_time(const std::string& dir) { return status_of(dir).st_atim; }
bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A top every user may write, a user's directory at the quarantine name, and
// as many names beside it as a user cares to make (a directory of the
// daemon's own kind among them): the daemon finds the successor it made by
// name and by the identity it recorded, and never reads the top. Its access
// time, stamped by every read on this mount, stays as set; a listing moves
// it (the control). TW_VOLUME_TOP_NAMES sets how many names (400,000 to
// measure what a user did once; fewer by default).
TEST_F(PlacementTest, AVolumeTopFullOfNamesIsNeverReadForTheDaemonsOwnDirectory) {
    const unsigned long names = tw_test::env_number("TW_VOLUME_TOP_NAMES", 20000);
    std::printf("TW_VOLUME_TOP_NAMES=%lu\n", names);
    in_world([names](const world_t& w, tw_test::capture_log_t&) {
        child_check(::mount("none", w.vol.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME, nullptr) == 0,
                    "remount strictatime");
        child_check(::chmod(w.vol.c_str(), 01777) == 0, "chmod top");
        make_dir(q(w.vol), user_b, 0700);
        make_dir(q(w.vol) + ".0", 0, 0700);
        const tw_fd_t top(::open(w.vol.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (unsigned long i = 0; i < names; ++i) {
            const std::string name = std::string(tw_quarantine_dir_name) + ".!" + std::to_string(i);
            const tw_fd_t made(::openat(top.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
            child_check(made && ::fchown(made.get(), user_b, user_b) == 0, "make " + name);
        }
        make_dir(w.vol + "/data");
        make_file(w.vol + "/data/f", user_a);
        make_file(w.vol + "/data/g", 0);
        const struct timespec set[2] = {{1000, 0}, {0, UTIME_OMIT}};
        child_check(::utimensat(AT_FDCWD, w.vol.c_str(), set, 0) == 0, "set the top's access time");
        const struct timespec before = read_time(w.vol);

        const std::string got = tw_select_quarantine(w.vol + "/data/f").string();
        const std::string prefix = q(w.vol) + ".";
        child_check(got.compare(0, prefix.size(), prefix) == 0 && got != q(w.vol) + ".0", "placed in " + got);
        child_check(tw_select_quarantine(w.vol + "/data/g").string() == got, "another directory the second time");
        child_check(same_time(read_time(w.vol), before), "the top was read");

        DIR* listing = ::opendir(w.vol.c_str());
        child_check(listing && ::readdir(listing), "the control's listing");
        ::closedir(listing);
        child_check(!same_time(read_time(w.vol), before), "a listing leaves no trace: the check shows nothing");
    });
}

// The successor is the one recorded only while it is still that directory,
// the daemon's kind: removed, or another's directory at its name, it is
// passed over for a new one and the other's is left as it is.
TEST_F(PlacementTest, ARecordedSuccessorThatIsNoLongerTheDaemonsIsPassedOverForANewOne) {
    struct case_t {
        const char* name;
        std::function<void(const std::string&)> change;
    } const cases[] = {
        {"removed", [](const std::string& at) { child_check(::rmdir(at.c_str()) == 0, "rmdir"); }},
        {"a user's directory at its name",
         [](const std::string& at) {
             child_check(::rmdir(at.c_str()) == 0, "rmdir");
             make_dir(at, user_b, 0700);
         }},
        {"the daemon's kind, but another directory",
         [](const std::string& at) {
             child_check(::rmdir(at.c_str()) == 0, "rmdir");
             make_dir(at, 0, 0700);
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_world([&](const world_t& w, tw_test::capture_log_t&) {
            make_dir(q(w.vol), user_b, 0700);
            make_dir(w.vol + "/data");
            make_file(w.vol + "/data/f", user_a);
            const std::string first = tw_select_quarantine(w.vol + "/data/f").string();
            c.change(first);
            struct stat changed {};
            const bool stands = ::lstat(first.c_str(), &changed) == 0;
            const std::string second = tw_select_quarantine(w.vol + "/data/f").string();
            child_check(second != first, "the changed one taken again");
            child_check(second.compare(0, q(w.vol).size() + 1, q(w.vol) + ".") == 0, "placed in " + second);
            struct stat after {};
            child_check(stands ? ::lstat(first.c_str(), &after) == 0 && after.st_ino == changed.st_ino &&
                                     after.st_uid == changed.st_uid && after.st_mode == changed.st_mode
                               : ::lstat(first.c_str(), &after) != 0,
                        "what stands at the old name changed");
            child_check(tw_select_quarantine(w.vol + "/data/f").string() == second, "the new one not recorded");
        });
    }
}

// Users can make volumes (mounts of their own), so the record keeps the
// volumes used last: one more than it keeps drops the oldest, whose next
// placement makes a new successor, while the newest keeps its own.
TEST_F(PlacementTest, TheSuccessorsRecordKeepsTheVolumesUsedLast) {
    in_world([](const world_t& w, tw_test::capture_log_t&) {
        constexpr int volumes = 65;
        std::vector<std::string> first;
        for (int i = 0; i < volumes; ++i) {
            const std::string vol = w.vol + "/vol" + std::to_string(i);
            make_dir(vol);
            tw_test::mount_tmpfs(vol, "size=1m,mode=0755");
            make_dir(q(vol), user_b, 0700);
            make_file(vol + "/f", user_a);
            first.push_back(tw_select_quarantine(vol + "/f").string());
        }
        child_check(tw_select_quarantine(w.vol + "/vol64/f").string() == first[64], "the newest lost its own");
        child_check(tw_select_quarantine(w.vol + "/vol0/f").string() != first[0], "the oldest kept past the bound");
    });
}

TEST_F(PlacementTest, ALinkOrFileAtTheNameIsNoQuarantineOnTheWay) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        const std::string target = w.vol + "/target";
        make_dir(target, 0, 0700);
        const std::string d = w.vol + "/d";
        make_dir(d);
        child_check(::symlink(target.c_str(), q(d).c_str()) == 0, "symlink");
        const std::string e = d + "/e";
        make_dir(e);
        tw_test::write_file(q(e), "a user's file");
        make_file(e + "/f", user_a);
        expect_placement(w, log, e + "/f", q(w.vol), {q(w.vol), q(d), q(e)}, {mountpoint_line(w)});
        child_check(S_ISLNK(status_of(q(d)).st_mode), "the link was replaced");
        child_check(tw_test::read_file(q(e)) == "a user's file", "the user's file changed");
    });
}

TEST_F(PlacementTest, AFileInItsOwnersHomeGoesToTheHomesQuarantineGivenToTheOwner) {
    for (const bool link_there : {false, true}) {
        SCOPED_TRACE(link_there ? "a link at the home's quarantine name" : "nothing at the name");
        in_world([&](const world_t& w, tw_test::capture_log_t& log) {
            // A quarantine at the top of the volume is never reached.
            make_dir(q(w.vol), 0, 0700);
            if (link_there) child_check(::symlink(q(w.vol).c_str(), q(w.home_a).c_str()) == 0, "symlink");
            make_dir(w.home_a + "/sub", user_a);
            make_file(w.home_a + "/sub/f", user_a);
            expect_placement(w, log, w.home_a + "/sub/f", q(w.home_a), {q(w.home_a), q(w.vol)},
                             {"Debug: Quarantine: home directory detected " + tw_quoted_path(w.home_a)});
            const struct stat st = status_of(q(w.home_a));
            child_check(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700, "home quarantine mode");
            child_check(st.st_uid == user_a && st.st_gid == ::getegid(), "home quarantine owner or group");
            child_check(status_of(q(w.vol)).st_uid == 0, "volume quarantine changed");
        });
    }
}

TEST_F(PlacementTest, AForeignQuarantineInTheHomeSendsTheFileToTheTopOfTheVolume) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        make_dir(q(w.home_a), user_b, 0777);
        make_file(w.home_a + "/f", user_a);
        expect_placement(w, log, w.home_a + "/f", q(w.vol), {q(w.home_a), q(w.vol)},
                         {"Warning: Quarantine: foreign directory skipped " + tw_quoted_path(q(w.home_a)),
                          "Debug: Quarantine: home directory detected " + tw_quoted_path(w.home_a),
                          mountpoint_line(w)});
        child_check(status_of(q(w.home_a)).st_uid == user_b, "the foreign directory changed owner");
    });
}

TEST_F(PlacementTest, NoHomeIsRecognisedThatIsNotTheFileOwnersOwnHome) {
    struct case_t {
        const char* name;
        uid_t file_owner;
        bool in_home_a;  // else in B's home
        std::string lookup_line;  // logged once per placement; empty: none
    } const cases[] = {
        {"A's file in B's home", user_a, false, ""},
        {"a uid without an account", no_account, false, "6099"},
        {"a home owned by someone else", user_a, true, "Debug: Quarantine: 6001: invalid home directory"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        in_world([&](const world_t& w, tw_test::capture_log_t& log) {
            if (c.in_home_a) child_check(::chown(w.home_a.c_str(), user_b, user_b) == 0, "chown");
            const std::string home = c.in_home_a ? w.home_a : w.home_b;
            make_dir(home + "/sub", c.file_owner);
            make_file(home + "/sub/f", c.file_owner);
            expect_placement(w, log, home + "/sub/f", q(w.vol), {q(w.vol)}, {mountpoint_line(w)});
            std::vector<std::string> lookups;
            for (const std::string& l : log.lines()) {
                if (l.find(" home directory") != std::string::npos && l.find("detected") == std::string::npos) {
                    lookups.push_back(l);
                } else if (l.find("getpwuid_r") != std::string::npos) {
                    lookups.push_back(l);
                }
            }
            if (c.lookup_line.empty()) {
                child_check(lookups.empty(), "home lookup lines:" + joined(lookups));
            } else {
                // The lookup is made once although the walk passes three directories.
                child_check(lookups.size() == 1 && lookups[0].find(c.lookup_line) != std::string::npos,
                            "home lookup lines:" + joined(lookups));
            }
        });
    }
}

TEST_F(PlacementTest, AHomeOnAnotherVolumeIsNeverReached) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        // A's home moves to a volume of its own; A's file stays on the first.
        const std::string other = w.base + "/other";
        make_dir(other);
        tw_test::mount_tmpfs(other);
        make_dir(other + "/a", user_a);
        tw_test::use_accounts(w.base + "/accounts", {{"a", user_a, user_a, other + "/a"}});
        make_dir(w.vol + "/x", user_a);
        make_file(w.vol + "/x/f", user_a);
        expect_placement(w, log, w.vol + "/x/f", q(w.vol), {q(w.vol)}, {mountpoint_line(w)});
    });
}

// Beyond the top of the file's volume nothing is looked into, even a
// quarantine directory that shows the file's device there (a bind mount of a
// directory of the same file system): a rename into it would fail.
TEST_F(PlacementTest, AQuarantineBeyondTheTopOfTheVolumeIsNeverTakenEvenWithTheFilesDevice) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        make_dir(w.vol + "/elsewhere");
        make_dir(q(w.base));
        tw_test::bind_mount(w.vol + "/elsewhere", q(w.base));
        make_dir(w.vol + "/x", user_a);
        make_file(w.vol + "/x/f", user_a);
        log.clear();
        const std::string got = tw_select_quarantine(w.vol + "/x/f").string();
        child_check(got == q(w.vol), "placed in " + got);
    });
}

TEST_F(PlacementTest, AFileMountedOnItsOwnFailsWithExdevAndMakesNothing) {
    in_world([](const world_t& w, tw_test::capture_log_t&) {
        const std::string outside = w.base + "/outside";
        make_file(outside, user_a);
        make_dir(w.vol + "/d");
        make_file(w.vol + "/d/f", user_a);
        tw_test::bind_mount(outside, w.vol + "/d/f");
        try {
            tw_select_quarantine(w.vol + "/d/f");
            child_check(false, "no error");
        } catch (const filesystem_error& e) {
            child_check(e.code().value() == EXDEV, std::string("not EXDEV: ") + e.what());
        }
        // Not in the file's directory, the volume, the disk, nor the working directory.
        child_check(quarantines_below(w.base).empty(), "a quarantine directory was made");
        struct stat st;
        child_check(::lstat(tw_quarantine_dir_name, &st) != 0, "made in the working directory");
    });
}

TEST_F(PlacementTest, AFileDirectlyInTheRootGoesToANewQuarantineInTheRoot) {
    in_world([](const world_t& w, tw_test::capture_log_t& log) {
        make_file(w.vol + "/f", user_a);
        // The volume becomes the root: the walk passes "/" and ends.
        child_check(::chroot(w.vol.c_str()) == 0 && ::chdir("/") == 0, "chroot");
        log.clear();
        const std::string got = tw_select_quarantine("/f").string();
        child_check(got == "/.vorlo.quarantine", "placed in " + got);
        const struct stat st = status_of("/.vorlo.quarantine");
        child_check(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700, "root quarantine mode");
        for (const std::string& l : log.lines()) {
            child_check(l.find("detected") == std::string::npos && l.find("found") == std::string::npos, l);
        }
        // No /proc in the new root for the leak checker of a sanitizer build at exit.
        std::_Exit(0);
    });
}

TEST(Placement, APathWithoutARootOrAMissingFileIsRefused) {
    const tw_test::temp_dir_t dir;
    struct case_t {
        std::string path;
        std::string op;
        int err;
    } const cases[] = {
        {"relative/f", "tw_select_quarantine", EINVAL},
        {"f", "tw_select_quarantine", EINVAL},
        {dir / "missing", "lstat", ENOENT},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            tw_select_quarantine(c.path);
            ADD_FAILURE() << "no error";
        } catch (const filesystem_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.op + ":", 0), 0u) << e.what();
            EXPECT_EQ(e.code().value(), c.err);
        }
    }
    EXPECT_TRUE(quarantines_below(dir.path()).empty());
}

}  // namespace
