// The file-system actor on real trees: choosing the current directory,
// listing its entry ids, and applying operations to its entries.
#include "quarantine/internal/quarantine_actor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "quarantine/entry_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/quarantine_store.h"
#include "tests/support/user_lines_clock.h"

namespace {

using namespace tw_test;
using namespace std::chrono_literals;

// An empty code means that fn returned normally. Exceptions of other types, such as logic_error,
// are not caught and fail the test.
boost::system::error_code error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

// Uses lstat, so a link counts as existing even when its target is gone. Any lstat failure counts
// as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// No operation holds an entry here.
struct nothing_held_t : quarantine_actor_owner_t {
    bool entry_held(const vx::FileStat&, const std::string&) const override { return false; }
};
// Lives at namespace scope so that it outlasts the actors that are given it.
const nothing_held_t nothing_held;

// Runs the actor against a real store. It is created and destroyed in the I/O loop because doing
// so connects to and disconnects from the store's entry_added signal, which is raised on that
// thread; the tests call its other methods directly.
class QuarantineActor : public ::testing::Test, public store_fixture_t {
protected:
    QuarantineActor() {
        actor = in_loop(io(), [&] {
            return std::make_unique<quarantine_actor_t>(inventory().quarantine(), tw_test::qentry_services(inventory()),
                                                        [](const std::shared_ptr<vx::QEntry>&) {}, nothing_held);
        });
    }
    ~QuarantineActor() override {
        // Done in the destructor's body, while the store and the loop of the base class still
        // exist.
        in_loop(io(), [&] { actor.reset(); });
    }
    std::unique_ptr<quarantine_actor_t> actor;
};

TEST_F(QuarantineActor, AdoptQdirKeepsOnlyDirectoriesReachedWithoutLinks) {
    const std::string dir = root() + "/d";
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/below").c_str(), 0700);
    ::symlink(dir.c_str(), (root() + "/link").c_str());
    ::symlink((root() + "/loop").c_str(), (root() + "/loop").c_str());
    // The umask cuts the mode given to mkdir, so chmod sets the full 0777 afterwards. When the
    // tests run as root this directory must be refused.
    const std::string open_to_all = root() + "/open";
    ::mkdir(open_to_all.c_str(), 0700);
    ::chmod(open_to_all.c_str(), 0777);
    file("plain", "x");
    struct case_t {
        std::string path;
        bool found;
    };
    // The refused paths cover a link as the last element, a link above it, a link loop, a missing
    // name, and a plain file both as the last element and as a parent.
    for (const case_t& c : {case_t{dir, true}, case_t{root() + "/link", false}, case_t{root() + "/link/below", false},
                            case_t{root() + "/missing", false}, case_t{root() + "/plain", false},
                            case_t{root() + "/plain/below", false}, case_t{root() + "/loop/x", false},
                            case_t{open_to_all, ::geteuid() != 0}}) {
        SCOPED_TRACE(c.path);
        // A directory first, so that each case shows it is dropped.
        actor->adopt_qdir(dir, std::nullopt);
        const vx::FileStat stat = actor->adopt_qdir(c.path, std::nullopt);
        EXPECT_EQ(stat.has_dev(), c.found);
        if (c.found) {
            const struct stat st = lstat_of(dir);
            EXPECT_EQ(stat.dev(), static_cast<std::uint64_t>(st.st_dev));
            EXPECT_EQ(stat.ino(), static_cast<std::uint64_t>(st.st_ino));
            EXPECT_EQ(stat.ctime(), static_cast<std::uint64_t>(st.st_ctime));
            EXPECT_EQ(stat.uid(), static_cast<std::uint32_t>(st.st_uid));
            EXPECT_FALSE(stat.has_size());
            EXPECT_FALSE(stat.has_mode());
        } else {
            // No field at all may be set, which is stricter than has_dev() being false.
            EXPECT_EQ(stat.ByteSizeLong(), 0u);
            // The directory adopted at the start of this round would still list its ids, so the
            // exception shows that the failed adoption dropped it.
            EXPECT_THROW(actor->list_uuids(), boost::system::system_error) << "no current directory";
        }
    }
}

// An operation's directory is the one recorded: never one found at the path
// later, nor one reached through a parent turned into a link.
TEST_F(QuarantineActor, SelectQdirFindsOnlyTheDirectoryRecordedAtThePath) {
    const std::string parent = root() + "/p", dir = parent + "/q";
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
    // The directory exists and is usable, but select_qdir goes by the identities recorded by an
    // adoption and none has been recorded for this path.
    EXPECT_FALSE(actor->select_qdir(dir).has_dev()) << "never recorded";
    const vx::FileStat recorded = actor->adopt_qdir(dir, std::nullopt);
    ASSERT_TRUE(recorded.has_dev());
    EXPECT_EQ(actor->select_qdir(dir).ino(), recorded.ino());

    // Another directory at the path, then the old one behind a link.
    ASSERT_EQ(::rename(dir.c_str(), (root() + "/old").c_str()), 0);
    ::mkdir(dir.c_str(), 0700);
    // The recorded directory still exists under its new name, so its inode number cannot have been
    // reused and the new directory is sure to differ. The failed select keeps the record, so the
    // refusals below also come from the look at the path and not from a missing record.
    EXPECT_FALSE(actor->select_qdir(dir).has_dev());
    ASSERT_EQ(::rename(parent.c_str(), (root() + "/p.old").c_str()), 0);
    ::mkdir(parent.c_str(), 0700);
    ::symlink((root() + "/old").c_str(), dir.c_str());
    // The last element is now a link to the recorded directory itself. Following it would find the
    // right inode, so the refusal is due to the link.
    EXPECT_FALSE(actor->select_qdir(dir).has_dev());
    ::unlink(dir.c_str());
    ::rmdir(parent.c_str());
    // This time the parent becomes the link, to root(), and the recorded directory is moved to
    // root()/q. The path parent/q then leads to the right inode with a real directory as its last
    // element, so the link above it is the one reason left to refuse.
    ASSERT_EQ(::symlink(root().c_str(), parent.c_str()), 0);
    ASSERT_EQ(::rename((root() + "/old").c_str(), (root() + "/q").c_str()), 0);
    EXPECT_FALSE(actor->select_qdir(dir).has_dev()) << "reached through a link above it";

    // A stored identity that does not match what the store held is refused.
    EXPECT_FALSE(actor->adopt_qdir(root() + "/q", tw_file_key_t(recorded.dev(), recorded.ino() + 1)).has_dev());
    // The same directory at the same path passes with its exact key, after an inode number one too
    // high was refused just above. The identity therefore decides, not the path, which was not
    // recorded before.
    EXPECT_TRUE(actor->adopt_qdir(root() + "/q", tw_file_key_t(recorded.dev(), recorded.ino())).has_dev());
}

TEST_F(QuarantineActor, ListUuidsKeepsInfoFilesWithUuidStemsSorted) {
    const std::string a = "6f1c8a52-1111-4aaa-8bbb-000000000002", b = "0a1c8a52-2222-4aaa-8bbb-000000000001";
    // Three names must be skipped: a's data file ends in .d2, not-a-uuid.i2 has a stem that is no
    // UUID, and b's .i2.tmp has an info file's name with a further ending.
    for (const std::string& name : std::vector<std::string>{a + ".i2", b + ".i2", a + ".d2", "not-a-uuid.i2", b + ".i2.tmp"})
        write_file(qdir() + "/" + name, "x");
    actor->adopt_qdir(qdir(), std::nullopt);
    // The info file of a is written first, but b starts with 0 and a with 6, so b leads in the
    // sorted result.
    EXPECT_EQ(actor->list_uuids(), (std::vector<std::string>{b, a}));
}

TEST_F(QuarantineActor, AnUnreadableDirectoryListsNothingWithAWarning) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    // Adopted while the directory is still readable, so the failure comes from the listing and not
    // from the adoption. The mode is put back at the end so that the tree can be removed.
    actor->adopt_qdir(qdir(), std::nullopt);
    ::chmod(qdir().c_str(), 0);
    scoped_capture_log_t log;
    // An empty list alone could also mean an empty directory; the warning checked next tells the
    // two apart.
    EXPECT_TRUE(actor->list_uuids().empty());
    EXPECT_TRUE(log->has_part("Quarantine: readdir: "));
    ::chmod(qdir().c_str(), 0700);
}

TEST_F(QuarantineActor, AnOperationDeletesAndOtherActionsAreRefusedUntouched) {
    // Quarantines a real file, so that the entry announced by the store has its info and data
    // files on disk.
    const store_outcome_t out = quarantine(threat_for(file("v/bad.bin")));
    ASSERT_FALSE(out.ec);
    vx::QEntry entry = *out.announced;
    const std::string info = tw_info_file_path(qdir(), entry.entry_id()).string();
    actor->adopt_qdir(qdir(), std::nullopt);
    for (const auto action : {vx::QENTRY_ACTION_RESCAN, static_cast<vx::QEntryAction>(9)}) {
        SCOPED_TRACE(action);
        // The refusal comes from begin_op itself, before there is an operation to start. The 0
        // given for the user is a null credentials pointer, which stands for root's request.
        EXPECT_EQ(error_of([&] { actor->begin_op(entry, action, "", 0, 0); }),
                  vx::make_error_code(vx::EC_INVALID_OPERATION));
        EXPECT_TRUE(exists(info));
    }
    scoped_capture_log_t log;
    const auto op = actor->begin_op(entry, vx::QENTRY_ACTION_DELETE, "", 0, 0);
    EXPECT_TRUE(exists(info)) << "nothing is done before it starts";
    op->start();
    // A delete waits on no peer, so the single start call runs it to its end.
    EXPECT_EQ(op->waiting(), tw_qentry_op_t::wait_t::none);
    EXPECT_FALSE(op->entry_exists()) << "the info file is gone";
    // The one record is that of the deletion, appended to the entry the operation hands back
    // although its info file is gone.
    EXPECT_EQ(op->entry()->history_size(), 1);
    EXPECT_FALSE(exists(info));
    EXPECT_TRUE(log->has_part("Quarantine: deleted: " + out.announced->entry_id()));
    EXPECT_TRUE(log->has_part("quarantine_actor_t::begin_op: entry_id=" + out.announced->entry_id() +
                              " op=Delete restore_path=\"\" uid=0"));
}

TEST_F(QuarantineActor, NewEntriesReachTheCallbackWhileTheActorLives) {
    int seen = 0;
    in_loop(io(), [&] {
        // Replaces the fixture's actor with one that counts. The new actor is built before the old
        // one is destroyed, but the old one's callback does nothing, so the count is not affected.
        actor = std::make_unique<quarantine_actor_t>(inventory().quarantine(), tw_test::qentry_services(inventory()),
                                                     [&](const std::shared_ptr<vx::QEntry>&) { ++seen; }, nothing_held);
    });
    ASSERT_FALSE(quarantine(threat_for(file("c/one.bin"))).ec);
    EXPECT_EQ(seen, 1);
    in_loop(io(), [&] { actor.reset(); });
    ASSERT_FALSE(quarantine(threat_for(file("c/two.bin"))).ec);
    // The second file was quarantined after the actor was destroyed. A count still at 1 shows that
    // the connection ended with it.
    EXPECT_EQ(seen, 1);
}

}  // namespace

// What the index tells the actor during a call lands in the request lent for
// that call and in no other; outside a call there is no request to fill.
TEST_F(QuarantineActor, WhatTheIndexTellsGoesToTheRequestServedOnly) {
    using request_t = quarantine_actor_t::request_t;
    // The first request leaves report_removed at its default and the second sets it; both are told
    // of the same removed path, so the flag alone explains the different results.
    request_t first, second;
    second.report_removed = true;
    tw::QEntryId id;
    id.set_file_id(7);
    {
        // The request is lent for as long as serving lives. The block ends the loan before the
        // second request is lent.
        const auto serving = actor->serving(first);
        // Called through the index's own interface, since that is how these reports reach the
        // actor.
        tw_quarantine_cache_t::delegate_t& index_side = *serving;
        index_side.add_changed_id(id);
        index_side.quarantine_found("/found");
        index_side.quarantine_removed("/gone");
        index_side.scan_complete();
    }
    {
        const auto serving = actor->serving(second);
        tw_quarantine_cache_t::delegate_t& index_side = *serving;
        index_side.quarantine_removed("/gone");
        index_side.resync_later("/stale", std::nullopt);
    }
    EXPECT_EQ(first.changed.size(), 1);
    EXPECT_EQ(first.found, std::vector<std::string>{"/found"});
    EXPECT_TRUE(first.removed.empty()) << "a request that does not report them keeps none";
    EXPECT_TRUE(first.vmon);
    EXPECT_TRUE(first.stale.empty());
    // Nothing told during the first loan may show up here: the changed id and the vmon flag stay
    // with the first request.
    EXPECT_EQ(second.changed.size(), 0);
    EXPECT_EQ(second.removed, std::vector<std::string>{"/gone"});
    ASSERT_EQ(second.stale.size(), 1u);
    EXPECT_FALSE(second.vmon);
    // Both loans have ended, so request() finds none and throws before the id is stored.
    EXPECT_THROW(actor->add_changed_id(id), std::logic_error);
}

// A discovery a user asked walks with the credentials its request carries:
// the user's groups open what they open; a uid the request names no
// credentials for is a fault, never a walk with other rights.
TEST_F(QuarantineActor, ADiscoveryWalksWithTheCredentialsOfItsRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories of several owners";
    constexpr std::uint32_t user = 4242, team = 4343;
    // Mode 0711 lets any user pass through root(), which leaves the directory below as the one
    // that decides. With owner root, group team and mode 0750, it lets team members through and
    // shuts out everyone else.
    ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
    const std::string tree = root() + "/team";
    ASSERT_EQ(::mkdir(tree.c_str(), 0750), 0);
    ASSERT_EQ(::chown(tree.c_str(), 0, team), 0);
    ASSERT_EQ(::mkdir((tree + "/.vorlo.quarantine").c_str(), 0700), 0);
    // Both cases use the same uid and differ in the team group alone, so a walk that looked at the
    // uid but ignored the groups would give the same answer twice and fail one of them.
    const struct {
        const char* name;
        tw_credentials_ptr asker;
        bool found;
    } cases[] = {
        {"a member of the tree's group",
         std::make_shared<const tw_credentials_t>(user, user, std::vector<std::uint32_t>{team}), true},
        {"no member of it", tw_test::user_of(user), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quarantine_actor_t::request_t request;
        request.asker = c.asker;
        const auto serving = actor->serving(request);
        auto look = (*serving).find_qdir_in_steps(tree + "/.vorlo.quarantine", user);
        // With a budget this large the look is expected to decide in a single step, hence the
        // assertion on the first go.
        std::size_t budget = SIZE_MAX;
        ASSERT_TRUE(look->go(budget));
        EXPECT_EQ(look->take().has_dev(), c.found);
    }
    quarantine_actor_t::request_t without;
    const auto serving = actor->serving(without);
    // This request has no asker while the call names uid 4242, so the credentials check throws as
    // the look is being made, before any walk begins.
    EXPECT_THROW((*serving).find_qdir_in_steps(tree + "/.vorlo.quarantine", user), std::logic_error);
}

// The holds the index asks about are the owner's.
TEST_F(QuarantineActor, AHeldEntryIsWhatTheOwnerSaysIsHeld) {
    struct one_held_t : quarantine_actor_owner_t {
        // Says yes to a single pair of inode and id, so the checks below hold only if the actor
        // passes on both arguments as it got them and returns the owner's answer.
        bool entry_held(const vx::FileStat& dir, const std::string& uuid) const override {
            return dir.ino() == 42 && uuid == "held";
        }
    } owner;
    auto own = in_loop(io(), [&] {
        return std::make_unique<quarantine_actor_t>(inventory().quarantine(), tw_test::qentry_services(inventory()),
                                                    [](const std::shared_ptr<vx::QEntry>&) {}, owner);
    });
    vx::FileStat dir;
    dir.set_ino(42);
    EXPECT_TRUE(own->held(dir, "held"));
    EXPECT_FALSE(own->held(dir, "other"));
    // Destroyed in the I/O loop for the same reason as the fixture's actor: its connection to the
    // store ends there.
    in_loop(io(), [&] { own.reset(); });
}

// An operation goes on to vmon's entry for root, or for the principal the
// entry belongs to; another user's is refused, and requests that are no
// operation (no principal) are not checked.
TEST_F(QuarantineActor, AnOperationOnVmonsEntryIsForwardedOnlyForWhoMayActOnIt) {
    const store_outcome_t out = quarantine(threat_for(file("v/root.bin")));
    ASSERT_FALSE(out.ec);
    const vx::QEntry entry = *out.announced;
    // forward_to_vmon selects this directory for a user, and select_qdir accepts only a recorded
    // one. Without the adoption the user would be refused for want of a directory rather than for
    // not owning the entry.
    actor->adopt_qdir(qdir(), std::nullopt);
    struct case_t {
        std::string name;
        std::optional<tw_principal_t> principal;
        bool refused;
    };
    // The first two cases return before the directory is looked at; the last one reaches the
    // ownership check, with a uid the entry does not belong to.
    for (const case_t& c : {case_t{"no operation", std::nullopt, false},
                            case_t{"root", tw_principal_t(0, {1, 0, 0}), false},
                            case_t{"another user", tw_principal_t(65534, {1, 65534, 65534}), true}}) {
        SCOPED_TRACE(c.name);
        quarantine_actor_t::request_t request;
        request.principal = c.principal;
        // The temporary that serving returns lives to the end of this expression, so the request
        // is lent for exactly this one call.
        const auto code = error_of([&] { (*actor->serving(request)).forward_to_vmon(entry, qdir()); });
        EXPECT_EQ(code, c.refused ? vx::make_error_code(vx::EC_PERMISSION_DENIED) : boost::system::error_code());
    }
}

// A user refused over and over on vmon's entry gets its Error line written
// once a minute; each user counts apart. Root is never refused, so only
// users' lines are limited here; the clock is the test's.
TEST_F(QuarantineActor, AUsersRefusalOnVmonsEntryIsWrittenOnceAMinutePerUser) {
    const store_outcome_t out = quarantine(threat_for(file("v/root.bin")));
    ASSERT_FALSE(out.ec);
    const vx::QEntry entry = *out.announced;
    actor->adopt_qdir(qdir(), std::nullopt);
    tw_test::user_lines_clock_t clock;
    scoped_capture_log_t log;
    // Starts the count from an empty log, so that lines from setting up the entry cannot be
    // counted.
    log->clear();
    const auto refuse = [&](std::uint32_t uid, int times) {
        for (int i = 0; i < times; ++i) {
            // A fresh request each time shows that the limit is not kept in the request. Every
            // refusal must still throw, including those whose line is left out.
            quarantine_actor_t::request_t request;
            request.principal = tw_principal_t(uid, {1, uid, uid});
            EXPECT_EQ(error_of([&] { (*actor->serving(request)).forward_to_vmon(entry, qdir()); }),
                      vx::make_error_code(vx::EC_PERMISSION_DENIED));
        }
    };
    // The principal's text is part of the prefix searched for, so each uid's lines are counted
    // apart.
    const auto lines = [&](std::uint32_t uid) {
        return log->lines_starting("Error: Quarantine: access refused: not forwarded to vmon (" +
                                   tw_principal_t(uid, {1, uid, uid}).to_string() + ")")
            .size();
    };
    struct case_t {
        std::string name;
        std::chrono::seconds after;
        std::uint32_t uid;
        int refusals;
        std::size_t user_lines;  // that uid's lines written so far
    };
    // The times add up: user 65534 writes a line at 0 s and none for its two further refusals
    // then, user 65533 gets a first line of its own, at 59 s the first user is still limited, and
    // at 60 s one of its two refusals writes the second line.
    for (const case_t& c : {case_t{"a user", 0s, 65534, 3, 1}, case_t{"another user, apart", 0s, 65533, 2, 1},
                            case_t{"the first user within the minute", 59s, 65534, 2, 1},
                            case_t{"the first user a minute after its line", 1s, 65534, 2, 2}}) {
        SCOPED_TRACE(c.name);
        // Moves the test's clock on from the previous case, and the log is not cleared in between,
        // so user_lines is a running total.
        clock.now += c.after;
        refuse(c.uid, c.refusals);
        EXPECT_EQ(lines(c.uid), c.user_lines);
    }
}
