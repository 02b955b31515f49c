// Nobody undoes another's quarantine or changes another's file through a
// link: the real daemon process, root and an unprivileged user (65534) on
// their own sockets, a third user (65533) whose files root's scans find. A
// right to read or write another's file is no right over its quarantine
// entry or its threat; a name that is a hard link to another owner's file is
// no way to move, copy beside or remove that file; a token field left empty
// is no token.
// Needs root: files of three owners and clients that drop their identity.
#include "tests/support/cross_user.h"

namespace {

using namespace tw_cross_user;

constexpr std::uint32_t other = user - 1;

// The file's state, with its link count.
struct linked_state_t {
    std::optional<file_state_t> state;
    nlink_t links = 0;
    bool operator==(const linked_state_t&) const = default;
};

linked_state_t linked_state_of(const std::string& path) {
    struct stat st {};
    return {state_of(path), ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0};
}

class DaemonOwners : public DaemonCrossUser {
protected:
    // Root's stored threats for `count` files found below `dir`, quarantined
    // by root: the file id of each entry by the file's path.
    std::map<std::string, std::int64_t> quarantined_by_root(const std::string& dir, std::size_t count) {
        std::map<std::string, std::int64_t> entries;
        for (const auto& [path, temporary] : threats_heard(*root, scan(*root, dir), count)) {
            const std::int64_t stored = sync(*root, temporary);
            const auto done = answer(*root, threat_op(++serial, stored, vx::THREAT_OP_QUARANTINE),
                                     In::THREATS_OP_RESPONSE);
            EXPECT_EQ(code_of(done), 0) << path;
            entries[path] = file_id(path);
        }
        return entries;
    }
    // Whether the index still holds the entry.
    bool indexed(std::int64_t file_id) {
        return index->scalar("SELECT COUNT(*) FROM file WHERE file_id=" + std::to_string(file_id)) == "1";
    }
    // Runs `fn` in a child switched to `uid` (hubd served meanwhile) and
    // compares what it printed with `expected`.
    void run_as(std::uint32_t uid, const std::function<void(const print_t&)>& fn,
                const std::vector<std::string>& expected) {
        start_serving();
        const tw_test::child_result_t child = tw_test::run_in_child_as(
            uid, uid,
            [&] {
                fn(tw_test::print_line);
                std::_Exit(0);
            },
            120000);
        stop_serving();
        tw_test::expect_child_printed(child, expected);
    }
};

// Root's scan quarantines a root-owned set-user-id program from a sticky
// directory the user may write (as /tmp) into the daemon's own directory.
// The user may read the program, yet may not restore, delete or cure its
// entry; root's restore brings it back with its bit. A user's own
// set-user-id program quarantined there comes back to that user with its bit.
TEST_F(DaemonOwners, RootsSetUserIdProgramFromAStickyDirectoryIsUndoneByRootAlone) {
    const std::string sticky = base / "sticky", program = sticky + "/infected_suid";
    const std::string mine = base / "mine", own_program = mine + "/infected_own_suid";
    ASSERT_NO_FATAL_FAILURE(make_dir(sticky, 0, 01777));
    ASSERT_NO_FATAL_FAILURE(make_file(program, 0, 04755, "#!/bin/sh\nid -u\n"));
    ASSERT_NO_FATAL_FAILURE(make_dir(mine, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_file(own_program, user, 04755, "#!/bin/sh\nid -u\n# own\n"));
    const std::int64_t roots = quarantined_by_root(sticky, 1).at(program);
    const std::int64_t own = quarantined_by_root(mine, 1).at(own_program);
    ASSERT_FALSE(std::filesystem::exists(program));

    std::vector<case_t> cases;
    std::uint32_t s = 100;
    for (const auto& [name, action] : std::vector<std::pair<std::string, vx::QEntryAction>>{
             {"restore", vx::QENTRY_ACTION_RESTORE}, {"delete", vx::QENTRY_ACTION_DELETE},
             {"cure", vx::QENTRY_ACTION_CURE}}) {
        cases.push_back({"root's set-user-id program " + name, quarantine_op(++s, action, roots),
                         In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    }
    cases.push_back({"own set-user-id program restore", quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own),
                     In::QUARANTINE_OP_RESPONSE, 0});
    run_as_user(cases);

    EXPECT_FALSE(std::filesystem::exists(program)) << "still quarantined";
    EXPECT_TRUE(indexed(roots));
    const auto own_back = state_of(own_program);
    ASSERT_TRUE(own_back);
    EXPECT_EQ(own_back->uid, user);
    EXPECT_EQ(own_back->mode & 07777, 04755u) << "its owner restored it, as its own";

    EXPECT_EQ(code_of(answer(*root, quarantine_op(++serial, vx::QENTRY_ACTION_RESTORE, roots),
                             In::QUARANTINE_OP_RESPONSE)),
              0);
    const auto back = state_of(program);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uid, 0u);
    EXPECT_EQ(back->mode & 07777, 04755u) << "root restored it";
    expect_roots_work_unchanged();
}

// Root's scan quarantined another user's files, one readable by all, one
// writable by all, into the daemon's directory: the user may neither restore,
// delete nor cure them; their owner may.
TEST_F(DaemonOwners, AnotherUsersEntriesAreItsOwnWhateverTheirModes) {
    const std::string theirs = base / "theirs", readable = theirs + "/infected_0644",
                      writable = theirs + "/infected_0666";
    ASSERT_NO_FATAL_FAILURE(make_dir(theirs, other, 0755));
    ASSERT_NO_FATAL_FAILURE(make_file(readable, other, 0644, "theirs, readable"));
    ASSERT_NO_FATAL_FAILURE(make_file(writable, other, 0666, "theirs, writable"));
    const auto entries = quarantined_by_root(theirs, 2);
    socket_of[other] = tw_test::create_client_socket(*hubd, other);
    ASSERT_FALSE(socket_of[other].empty());

    std::vector<case_t> cases;
    std::uint32_t s = 100;
    for (const auto& [path, id] : entries) {
        for (const auto& [name, action] : std::vector<std::pair<std::string, vx::QEntryAction>>{
                 {"restore", vx::QENTRY_ACTION_RESTORE}, {"delete", vx::QENTRY_ACTION_DELETE},
                 {"cure", vx::QENTRY_ACTION_CURE}}) {
            cases.push_back({path.substr(theirs.size() + 1) + " " + name, quarantine_op(++s, action, id),
                             In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
        }
    }
    run_as_user(cases);
    for (const auto& [path, id] : entries) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(indexed(id));
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    // Their owner restores one and deletes the other.
    run_as(
        other,
        [&](const print_t& print) {
            client_peer_t peer = client_peer_t::connect(socket_of[other]);
            print("restore: " + std::to_string(code_of(ask(peer, quarantine_op(201, vx::QENTRY_ACTION_RESTORE,
                                                                               entries.at(readable)),
                                                           In::QUARANTINE_OP_RESPONSE))));
            print("delete: " + std::to_string(code_of(ask(
                                   peer, quarantine_op(202, vx::QENTRY_ACTION_DELETE, entries.at(writable)),
                                   In::QUARANTINE_OP_RESPONSE))));
        },
        {"restore: 0", "delete: 0"});
    EXPECT_EQ(tw_test::read_file(readable), "theirs, readable");
    EXPECT_FALSE(indexed(entries.at(writable)));
    expect_roots_work_unchanged();
}

// The user's names are hard links to 0666 files of root's and of another
// user's: quarantining through them, by the user or by root, is refused and
// the owners' files keep their mode, owner, link count and bytes. A cure in
// place of the user's own file with two names is done. Ignoring another's
// stored threat on a file writable by all is refused; the owner's is not.
TEST_F(DaemonOwners, AnOperationThroughAHardLinkLeavesTheOwnersFileAsItWas) {
    const std::string victims = base / "victims", roots_file = victims + "/infected_roots_0666",
                      theirs_file = victims + "/infected_theirs_0666";
    const std::string hard = user_tree + "/hard", to_roots = hard + "/infected_link_roots",
                      to_theirs = hard + "/infected_link_theirs", own_pair = hard + "/pair",
                      own_second = user_tree + "/pair-second-name";
    const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
    ASSERT_NO_FATAL_FAILURE(make_dir(victims, 0, 0755));
    ASSERT_NO_FATAL_FAILURE(make_file(roots_file, 0, 0666, "root's shared bytes"));
    ASSERT_NO_FATAL_FAILURE(make_file(theirs_file, other, 0666, "their shared bytes"));
    ASSERT_NO_FATAL_FAILURE(make_dir(hard, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(own_pair, user, 0600, infected));
    // What the user could make with the system's protected hard links: a
    // link to a file it may read and write.
    ASSERT_EQ(::link(roots_file.c_str(), to_roots.c_str()), 0);
    ASSERT_EQ(::link(theirs_file.c_str(), to_theirs.c_str()), 0);
    ASSERT_EQ(::link(own_pair.c_str(), own_second.c_str()), 0);
    // Root's stored threats on the victims, for the ignore below.
    std::map<std::string, std::int64_t> stored_victims;
    for (const auto& [path, temporary] : threats_heard(*root, scan(*root, victims), 2))
        stored_victims[path] = sync(*root, temporary);
    const linked_state_t roots_before = linked_state_of(roots_file), theirs_before = linked_state_of(theirs_file);
    ASSERT_EQ(roots_before.links, 2u);

    // Root's own request through the user's link is refused as well.
    const auto roots_view = threats_heard(*root, scan(*root, hard), 3);
    EXPECT_EQ(code_of(answer(*root, threat_op(++serial, roots_view.at(to_roots), vx::THREAT_OP_QUARANTINE),
                             In::THREATS_OP_RESPONSE)),
              vx::EC_PERMISSION_DENIED);

    const auto found = threats_heard(*listener, scan(*listener, hard), 3);
    std::vector<case_t> cases, heard_cases;
    std::uint32_t s = 100;
    for (const auto& [label, path] : {std::pair{"root's", to_roots}, std::pair{"another user's", to_theirs}}) {
        for (const vx::ThreatOp op : {vx::THREAT_OP_QUARANTINE, vx::THREAT_OP_CURE_OR_QUARANTINE}) {
            heard_cases.push_back({std::string("a link to ") + label + " file " + vx::ThreatOp_Name(op),
                                   threat_op(++s, found.at(path), op), In::THREATS_OP_RESPONSE,
                                   vx::EC_PERMISSION_DENIED});
        }
    }
    heard_cases.push_back({"own file with two names cured in place", threat_op(++s, found.at(own_pair),
                                                                               vx::THREAT_OP_CURE),
                           In::THREATS_OP_RESPONSE, 0});
    for (const auto& [path, id] : stored_victims) {
        cases.push_back({"ignore another's stored threat on " + path.substr(victims.size() + 1),
                         threat_op(++s, id, vx::THREAT_OP_IGNORE), In::THREATS_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
    }
    cases.push_back({"ignore own stored threat", threat_op(++s, stored.at(own_stored), vx::THREAT_OP_IGNORE),
                     In::THREATS_OP_RESPONSE, 0});
    run_as_user(cases, heard_cases);

    EXPECT_EQ(linked_state_of(roots_file), roots_before);
    EXPECT_EQ(linked_state_of(theirs_file), theirs_before);
    EXPECT_EQ(linked_state_of(to_roots), roots_before) << "the user's name is still there";
    EXPECT_EQ(tw_test::read_file(own_second), "head  tail") << "cured in place, under both names";
    expect_roots_work_unchanged();
}

// A token present but empty is no token: root's socket acts as root's, the
// user's as the user's (a client that always sets the field is not refused).
TEST_F(DaemonOwners, AnEmptyTokenActsAsNone) {
    const auto empty_token = [](tw::ClientMessage m) {
        m.set_token("");
        return m;
    };
    EXPECT_EQ(code_of(answer(*root, empty_token(start_scan(++serial, work)), In::START_SCAN_RESPONSE)), 0);
    // Past the rights check: nothing of that id (a refused token is 24).
    EXPECT_EQ(code_of(answer(*root, empty_token(threat_op(++serial, 999999, vx::THREAT_OP_DELETE)),
                             In::THREATS_OP_RESPONSE)),
              vx::EC_RECORD_NOT_FOUND);
    std::uint32_t s = 100;
    run_as_user({
        {"own scan", empty_token(start_scan(++s, own)), In::START_SCAN_RESPONSE, 0},
        {"root's entry", empty_token(quarantine_op(++s, vx::QENTRY_ACTION_DELETE, root_entry)),
         In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED},
        {"own stored threat", empty_token(threat_op(++s, stored.at(own_stored), vx::THREAT_OP_DELETE)),
         In::THREATS_OP_RESPONSE, 0},
    });
    EXPECT_FALSE(std::filesystem::exists(own_stored));
}

// With copies handed to the engine (as on systems without descriptor paths),
// the engine answers a cure with a cleaned copy: for the user's own file with
// a second name it is refused, and nothing is made or removed.
class DaemonOwnersStaged : public DaemonOwners {
protected:
    DaemonOwnersStaged() {
        daemon_env.push_back("TW_STAGE_ENGINE_FILES=1");
        // A staged copy of a "twonames" file is a threat that a cure answers
        // with a cleaned copy.
        extra_rules = "rule */vorlo.staging/twonames*\ncured: true\nnew_path: \"+.cured\"\n"
                      "virus { type: SE_KNOWN_VIRUS name: \"T\" }\nend\n";
    }
};

TEST_F(DaemonOwnersStaged, AFileWithTwoNamesGetsNoCleanedCopyBesideIt) {
    const std::string hard = user_tree + "/hard", pair = hard + "/twonames", second = user_tree + "/second-name";
    ASSERT_NO_FATAL_FAILURE(make_dir(hard, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(pair, user, 0600, "own bytes"));
    ASSERT_EQ(::link(pair.c_str(), second.c_str()), 0);
    const auto found = threats_heard(*listener, scan(*listener, hard), 1);
    const auto before = tree_state(hard);
    run_as_user({}, {{"cure of a file with two names", threat_op(201, found.at(pair), vx::THREAT_OP_CURE),
                      In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED}});
    EXPECT_EQ(tree_state(hard), before) << "no copy beside it, nothing removed";
    EXPECT_EQ(linked_state_of(second).links, 2u);
    expect_roots_work_unchanged();
}

}  // namespace
