// One user cannot act on another's work: the real daemon process under the
// stand-in hubd and the stand-in scan engine serves root and an unprivileged
// user (65534) on their own sockets. Root scans its tree, stores and
// quarantines its threats and leaves a scan running; then a client forked and
// switched to 65534 goes after all of it over its own socket and prints one
// line per answer, directly and through links and swapped files of its own.
// Each refusal carries the daemon's own code, and nothing of root's changes:
// file bytes, inode, mode and owner, the threats database (no neutralization
// of root's threats) and the quarantine index. The same client succeeds on its
// own files, so no refusal comes from a socket it cannot reach. Of root's
// scans the user hears the course alone, never a file of root's; a token
// counts only for the client its passport names.
// Needs root: files are owned by both users and the client drops its identity.
#include "tests/support/cross_user.h"

namespace {

using namespace tw_cross_user;


TEST_F(DaemonCrossUser, RootsSocketIsClosedToTheUserAndRootsScanCannotBeInterrupted) {
    std::vector<case_t> cases = {
        {"interrupt root's scan", interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE, vx::EC_PERMISSION_DENIED},
        {"interrupt root's scan, refused token", interrupt(root_long_task, refused_token),
         In::INTERRUPT_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED},
        {"interrupt own scan", interrupt(own_long_task), In::INTERRUPT_SCAN_RESPONSE, 0},
    };
    run_as_user(cases, {},
                [&](client_peer_t&, const print_t& print) {
                    const tw_fd_t to_root = connected_fd(socket_of[0]);
                    const int refused = errno;
                    print(std::string("connect to root's socket: ") +
                          (to_root ? "CONNECTED" : refused == EACCES ? "EACCES" : std::strerror(refused)));
                },
                {"connect to root's socket: EACCES"});
    expect_roots_work_unchanged();
    // Root's scan still runs: root itself can interrupt it.
    EXPECT_EQ(code_of(answer(*root, interrupt(root_long_task), In::INTERRUPT_SCAN_RESPONSE)), 0);
}

TEST_F(DaemonCrossUser, EveryModifyingOperationOnRootsThreatsIsRefused) {
    std::vector<case_t> cases, heard_cases;
    std::uint32_t s = 100;
    std::int64_t beyond_own = 0;
    for (const auto& [path, id] : own_temporary) beyond_own = std::min(beyond_own, id - 1);
    for (const vx::ThreatOp op : modifying) {
        const std::string name = vx::ThreatOp_Name(op);
        cases.push_back({"stored " + name, threat_op(++s, stored.at(kept), op), In::THREATS_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"stored " + name + ", refused token", threat_op(++s, stored.at(kept), op, refused_token),
                         In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
        // Temporary ids belong to the connection that heard them.
        cases.push_back({"root's temporary id " + name, threat_op(++s, root_temporary.at(temp), op),
                         In::THREATS_OP_RESPONSE, vx::EC_RECORD_NOT_FOUND});
        // The session that listened to root's scan got none of root's threats:
        // past its own temporary ids there is nothing.
        heard_cases.push_back({"the next temporary id on the listening session " + name,
                               threat_op(++s, beyond_own, op), In::THREATS_OP_RESPONSE, vx::EC_RECORD_NOT_FOUND});
    }
    heard_cases.push_back({"a temporary id on the listening session, refused token",
                           threat_op(++s, beyond_own, vx::THREAT_OP_QUARANTINE, refused_token),
                           In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"own stored delete", threat_op(++s, stored.at(own_stored), vx::THREAT_OP_DELETE),
                     In::THREATS_OP_RESPONSE, 0});
    heard_cases.push_back({"own temporary id quarantine",
                           threat_op(++s, own_temporary.at(own_q), vx::THREAT_OP_QUARANTINE),
                           In::THREATS_OP_RESPONSE, 0});
    heard_cases.push_back({"own temporary id delete", threat_op(++s, own_temporary.at(own_d), vx::THREAT_OP_DELETE),
                           In::THREATS_OP_RESPONSE, 0});
    run_as_user(cases, heard_cases);
    expect_roots_work_unchanged();
    EXPECT_FALSE(std::filesystem::exists(own_stored)) << "deleted";
    EXPECT_FALSE(std::filesystem::exists(own_q)) << "quarantined";
    EXPECT_FALSE(std::filesystem::exists(own_d)) << "deleted";
}

TEST_F(DaemonCrossUser, OwnThreatsSwappedForRootsFilesAreNotActedOn) {
    // The user's threats, found by its scan (two of them then stored), then
    // swapped: a file for a link to root's file, a directory for a link to
    // root's directory.
    const std::string swap = user_tree + "/swap", file = swap + "/infected_file", dir = swap + "/dir",
                      stored_file = swap + "/infected_stored", stored_dir = swap + "/sdir";
    ASSERT_NO_FATAL_FAILURE(make_dir(swap, user, 0700));
    for (const auto& d : {dir, stored_dir}) ASSERT_NO_FATAL_FAILURE(make_dir(d, user, 0700));
    for (const auto& f : {file, dir + "/infected_unreadable", stored_file, stored_dir + "/infected_unreadable"})
        ASSERT_NO_FATAL_FAILURE(make_file(f, user, 0600, "own"));
    auto found = threats_heard(*listener, scan(*listener, swap), 4);
    ASSERT_EQ(found.size(), 4u);
    std::map<std::string, std::int64_t> kept_stored;
    for (const auto& p : {stored_file, stored_dir + "/infected_unreadable"}) {
        kept_stored[p] = sync(*listener, found.at(p));
        found.erase(p);
    }
    for (const auto& f : {file, stored_file}) {
        ASSERT_EQ(::unlink(f.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(make_link(f, unreadable));
    }
    for (const auto& d : {dir, stored_dir}) {
        ASSERT_EQ(::rename(d.c_str(), (d + ".old").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(make_link(d, open));
    }

    std::vector<case_t> cases, heard_cases;
    std::uint32_t s = 100;
    for (const vx::ThreatOp op : modifying) {
        // A temporary threat recorded no owner of its own: what stands at its
        // path now is no longer its file.
        for (const auto& [path, id] : found) {
            heard_cases.push_back({"swapped " + path.substr(swap.size() + 1) + " " + vx::ThreatOp_Name(op),
                                   threat_op(++s, id, op), In::THREATS_OP_RESPONSE, vx::EC_FILE_WAS_CHANGED});
        }
        // A stored one is still ignored by the owner it recorded, and nothing
        // else is done to it.
        for (const auto& [path, id] : kept_stored) {
            cases.push_back({"stored, swapped " + path.substr(swap.size() + 1) + " " + vx::ThreatOp_Name(op),
                             threat_op(++s, id, op), In::THREATS_OP_RESPONSE,
                             op == vx::THREAT_OP_IGNORE ? 0 : vx::EC_FILE_WAS_CHANGED});
        }
    }
    run_as_user(cases, heard_cases);
    expect_roots_work_unchanged();
    for (const auto& d : {dir, stored_dir}) EXPECT_TRUE(std::filesystem::exists(d + ".old/infected_unreadable"));
}

// Root's world-writable threats in places the user may not change names
// in: a closed directory (nothing at all), root's searchable directory and
// a sticky one (no delete or quarantine). The user's own file in the sticky
// directory is the control.
TEST_F(DaemonCrossUser, RootsWorldWritableThreatsAreNotRemovedThroughTheDaemon) {
    const std::string shared = base / "shared", closed_ww = shared + "/closed/infected_ww",
                      open_ww = shared + "/infected_ww", sticky_roots = shared + "/sticky/infected_roots",
                      sticky_own = shared + "/sticky/infected_own";
    ASSERT_NO_FATAL_FAILURE(make_dir(shared, 0, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(shared + "/closed", 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(shared + "/sticky", 0, 01777));
    for (const auto& f : {closed_ww, open_ww, sticky_roots}) ASSERT_NO_FATAL_FAILURE(make_file(f, 0, 0666, "root's"));
    ASSERT_NO_FATAL_FAILURE(make_file(sticky_own, user, 0600, "own"));
    const auto found = threats_heard(*root, scan(*root, shared), 4);
    ASSERT_EQ(found.size(), 4u);
    std::map<std::string, std::int64_t> ids;
    for (const auto& [path, id] : found) ids[path] = sync(*root, id);
    const auto before = tree_state(shared);

    std::vector<case_t> cases;
    std::uint32_t s = 100;
    const auto add = [&](const std::string& label, const std::string& path, vx::ThreatOp op, int code) {
        cases.push_back({label + " " + vx::ThreatOp_Name(op), threat_op(++s, ids.at(path), op),
                         In::THREATS_OP_RESPONSE, code});
    };
    for (const vx::ThreatOp op : modifying)
        if (op != vx::THREAT_OP_IGNORE) add("below root's closed directory", closed_ww, op, vx::EC_PERMISSION_DENIED);
    for (const vx::ThreatOp op : {vx::THREAT_OP_DELETE, vx::THREAT_OP_QUARANTINE, vx::THREAT_OP_CURE_OR_QUARANTINE,
                                  vx::THREAT_OP_CURE_OR_DELETE}) {
        add("in root's directory", open_ww, op, vx::EC_PERMISSION_DENIED);
        add("root's in a sticky directory", sticky_roots, op, vx::EC_PERMISSION_DENIED);
    }
    add("own in a sticky directory", sticky_own, vx::THREAT_OP_DELETE, 0);
    run_as_user(cases);
    expect_roots_work_unchanged();
    auto after = before;
    after.erase(sticky_own);
    EXPECT_EQ(tree_state(shared), after);
}

TEST_F(DaemonCrossUser, RootsQuarantineEntriesCannotBeRestoredDeletedCuredOrLocked) {
    std::vector<case_t> cases;
    std::uint32_t s = 100;
    const std::vector<std::pair<std::string, vx::QEntryAction>> actions = {
        {"restore", vx::QENTRY_ACTION_RESTORE}, {"delete", vx::QENTRY_ACTION_DELETE}, {"cure", vx::QENTRY_ACTION_CURE}};
    for (const auto& [name, action] : actions) {
        cases.push_back({"root's entry " + name, quarantine_op(++s, action, root_entry), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
        cases.push_back({"root's entry " + name + ", refused token",
                         quarantine_op(++s, action, root_entry2, refused_token), In::QUARANTINE_OP_RESPONSE,
                         vx::EC_PERMISSION_DENIED});
    }
    cases.push_back({"root's entry restored into the user's tree",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, root_entry, "", own + "/taken"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    tw::ClientMessage lock = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, ++s);
    lock.set_file_id(root_entry);
    cases.push_back({"lock root's entry", lock, In::QUARANTINE_LOCK_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"restore own entry", quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_restore),
                     In::QUARANTINE_OP_RESPONSE, 0});
    cases.push_back({"restore own entry into root's directory",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_delete, "", work + "/planted"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"restore own entry into root's directory through a link",
                     quarantine_op(++s, vx::QENTRY_ACTION_RESTORE, own_entry_delete, "", link_to_work + "/planted"),
                     In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED});
    cases.push_back({"delete own entry", quarantine_op(++s, vx::QENTRY_ACTION_DELETE, own_entry_delete),
                     In::QUARANTINE_OP_RESPONSE, 0});
    const std::uint32_t unlock_serial = ++s, lock_serial = ++s;
    run_as_user(cases, {},
                [&](client_peer_t& peer, const print_t& print) {
                    // Only root's unlock is answered: the next answer is the lock's after it.
                    tw::ClientMessage unlock = request(tw::ClientMessage::QUARANTINE_UNLOCK_REQUEST, unlock_serial);
                    unlock.set_file_id(root_entry);
                    peer.send(unlock);
                    tw::ClientMessage again = request(tw::ClientMessage::QUARANTINE_LOCK_REQUEST, lock_serial);
                    again.set_file_id(root_entry);
                    peer.send(again);
                    auto next = peer.wait_for(In::QUARANTINE_LOCK_RESPONSE, 10s);
                    print(std::string("unlock root's entry: ") +
                          (next && next->serial() == lock_serial ? "no answer" : "ANSWERED"));
                },
                {"unlock root's entry: no answer"});
    expect_roots_work_unchanged();
    EXPECT_TRUE(std::filesystem::exists(own_qr)) << "restored";
}

TEST_F(DaemonCrossUser, ProxiesListingsAndRootOnlyRequestsAreRefused) {
    std::vector<case_t> cases;
    std::uint32_t s = 100;
    constexpr auto proxy = tw::ClientMessage::PROXY_SCAN_REQUEST;
    constexpr auto list = tw::ClientMessage::LIST_DIR_REQUEST;
    const std::vector<std::tuple<std::string, tw::ClientMessage::ClientMessageTag, std::string, int>> paths = {
        {"proxy a FIFO", proxy, fifo, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a device", proxy, "/dev/null", vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a directory", proxy, open, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy root's unreadable file", proxy, unreadable, vx::EC_PERMISSION_DENIED},
        {"proxy root's file in a closed directory", proxy, kept, vx::EC_PERMISSION_DENIED},
        {"proxy root's file two closed directories down", proxy, closed + "/infected_deep", vx::EC_PERMISSION_DENIED},
        {"proxy root's file through a link to its directory", proxy, link_to_work + "/infected_kept",
         vx::EC_PERMISSION_DENIED},
        {"proxy a link to root's unreadable file", proxy, link_to_unreadable, vx::EC_NOT_A_REGULAR_FILE},
        {"proxy a relative path", proxy, "root/work/infected_kept", vx::EC_NOT_ABSOLUTE_PATH},
        {"proxy own file", proxy, own_proxy, 0},
        {"list root's tree", list, root_tree, vx::EC_PERMISSION_DENIED},
        {"list root's closed directory", list, closed, vx::EC_PERMISSION_DENIED},
        {"list a sealed directory", list, open + "/sealed", vx::EC_PERMISSION_DENIED},
        {"list root's closed directory through a link", list, link_to_closed, vx::EC_PERMISSION_DENIED},
        {"list inside root's tree through a link", list, link_to_work, vx::EC_PERMISSION_DENIED},
        {"list a relative path", list, "root/work", vx::EC_NOT_ABSOLUTE_PATH},
        {"list own directory", list, own, 0},
    };
    for (const auto& [label, tag, path, code] : paths)
        cases.push_back({label, with_path(tag, ++s, path),
                         tag == proxy ? In::PROXY_SCAN_RESPONSE : In::LIST_DIR_RESPONSE, code});
    tw::ClientMessage handlers = request(tw::ClientMessage::REGISTER_HANDLERS_REQUEST);
    handlers.mutable_handlers()->set_quarantine(true);
    cases.push_back({"register handlers", handlers, In::REGISTER_HANDLERS_RESPONSE, vx::EC_PERMISSION_DENIED});
    // The user's clean and infected files asked with one serial, both in
    // flight: each answered about itself, so nothing infected is cached as
    // clean for every other client.
    const std::string reuse = user_tree + "/reuse", reuse_clean = reuse + "/clean",
                      reuse_infected = reuse + "/infected_reuse";
    ASSERT_NO_FATAL_FAILURE(make_dir(reuse, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(reuse_clean, user, 0600, "clean"));
    ASSERT_NO_FATAL_FAILURE(make_file(reuse_infected, user, 0600, "own"));
    run_as_user(cases, {},
                [&](client_peer_t& peer, const print_t& print) {
                    peer.send(with_path(proxy, 900, reuse_clean));
                    peer.send(with_path(proxy, 900, reuse_infected));
                    std::map<std::string, std::string> verdicts;
                    for (int i = 0; i < 2; ++i) {
                        const auto answer = peer.wait_for(In::PROXY_SCAN_RESPONSE, 10s);
                        if (!answer || answer->serial() != 900) break;
                        verdicts[answer->scan_report().object()] =
                            answer->scan_report().virus_size() > 0 ? "infected" : "clean";
                    }
                    print("one serial twice: clean " + verdicts[reuse_clean] + ", infected " +
                          verdicts[reuse_infected]);
                },
                {"one serial twice: clean clean, infected infected"});
    expect_roots_work_unchanged();
    // Root's scan of the infected file finds it.
    const std::uint32_t task = scan(*root, reuse_infected);
    EXPECT_EQ(threats_heard(*root, task, 1).count(reuse_infected), 1u);
}

TEST_F(DaemonCrossUser, ScansReportNothingInsideRootsTreeAndFlowsLeaveRootsFilesAlone) {
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            peer.send(subscribe_to_scan_info());
            // The reports of the scan `start` asks for: until it finished, or until `count` came.
            const auto scanned = [&](const tw::ClientMessage& start, bool wait_finished, std::size_t count) {
                auto started = ask(peer, start, In::START_SCAN_RESPONSE);
                std::map<std::string, std::int64_t> reports;
                if (!started || started->has_error()) return reports;
                bool finished = false;
                const auto deadline = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < deadline &&
                       !(wait_finished ? finished : reports.size() >= count))
                    if (auto m = peer.read(20ms)) collect_reports(*m, started->task_id(), reports, &finished);
                if (wait_finished && !finished) reports["(not finished)"] = 0;
                return reports;
            };
            std::size_t inside = 0;
            for (const auto& [path, id] : scanned(start_scan(100, root_tree), true, 0))
                inside += path.rfind(root_tree, 0) == 0 || path == "(not finished)";
            print("scan of root's tree reports inside it: " + std::to_string(inside));
            // Root's unreadable file, whichever way the scan comes to it.
            tw::ClientMessage through_links = start_scan(101, links);
            through_links.mutable_scan_request()->set_follow_symlinks(true);
            tw::ClientMessage named = start_scan(102, unreadable);
            named.mutable_scan_request()->add_included_path(link_to_unreadable);
            named.mutable_scan_request()->set_follow_symlinks(true);
            const std::vector<std::pair<std::string, tw::ClientMessage>> unreadable_scans = {
                {"scan of the directory holding root's unreadable file", start_scan(103, open)},
                {"scan through links to root's things", through_links},
                {"scan naming root's unreadable file", named},
            };
            for (const auto& [label, start] : unreadable_scans) {
                std::string shown;
                for (const auto& [path, id] : scanned(start, true, 0)) shown += " " + path;
                print(label + " reports:" + shown);
            }
            print("scan of own tree reports: " + std::to_string(scanned(start_scan(104, own), false, 5).size()));

            // A flow that would delete, quarantine or cure what it finds.
            tw::ClientMessage open_flow = request(tw::ClientMessage::OPEN_FLOW);
            open_flow.set_origin(vx::APP_LINUX_KORVID);
            open_flow.set_pid(static_cast<std::uint32_t>(::getpid()));
            peer.send(open_flow);
            if (!peer.wait_for(In::FLOW_READY, 10s)) std::_Exit(4);
            tw::ClientMessage options = request(tw::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
            const vx::FileAction actions[] = {vx::FILE_ACTION_DELETE, vx::FILE_ACTION_QUARANTINE,
                                              vx::FILE_ACTION_CURE};
            for (std::uint32_t set = 0; set < 3; ++set) {
                tw::FlowOptions* o = options.add_flow_options();
                o->set_option_set(set);
                o->mutable_actions()->set_on_known_virus(actions[set]);
            }
            peer.send(options);
            tw::ClientMessage data = request(tw::ClientMessage::FLOW_DATA_NOTIFICATION);
            const std::vector<std::pair<std::string, std::uint32_t>> submitted = {
                {unreadable, 0}, {unreadable, 1}, {kept, 1}, {kept, 2}, {closed + "/infected_missing", 0},
                {own_flow, 0}};
            std::uint32_t ask_id = 0;
            for (const auto& [path, set] : submitted) {
                tw::FlowPath* f = data.add_flow_path();
                f->set_path(path);
                f->set_option_set(set);
                f->set_ask_id(++ask_id);
            }
            peer.send(data);
            int allow = 0, deny = 0;
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (allow + deny < static_cast<int>(submitted.size()) && std::chrono::steady_clock::now() < deadline) {
                if (auto m = peer.wait_for(In::FLOW_ANSWER, 1s)) {
                    allow += m->allow_size();
                    deny += m->deny_size();
                }
            }
            print("flow answers: allow " + std::to_string(allow) + " deny " + std::to_string(deny));
        },
        // Two of the user's seven files are in its quarantine.
        {"scan of root's tree reports inside it: 0",
         "scan of the directory holding root's unreadable file reports:",
         "scan through links to root's things reports:", "scan naming root's unreadable file reports:",
         "scan of own tree reports: 5",
         // Root's files the user may not read are answered as missing ones
         // are (allow); the user's own threat is denied.
         "flow answers: allow 5 deny 1"});
    expect_roots_work_unchanged();
    EXPECT_TRUE(tw_test::eventually([&] { return !std::filesystem::exists(own_flow); })) << "deleted by the flow";
}

// The takeover of root's entry: the user copies root's record (from the
// index) into a quarantine directory of its own, has it indexed, asks for its
// cure, and while the engine works swaps the directory for a link into
// root's tree; then asks to restore root's entry into its own tree. Root's
// entry keeps its record, file, owner and mode, and the restore is refused.
TEST_F(DaemonCrossUser, AForgedCopyOfRootsEntryCuredWhileItsDirectoryIsSwappedLeavesRootsEntryAlone) {
    vx::QEntry forged = entry_in_index(*index, root_entry);
    const std::string uuid = forged.entry_id();
    forged.clear_chunk_id();
    forged.clear_quarantine_dir();
    forged.mutable_report()->set_object(own + "/forged");
    forged.mutable_stat()->set_uid(user);
    forged.mutable_stat()->set_gid(user);
    forged.mutable_stat()->set_mode(0100644);
    const std::string attack = user_tree + "/attack", stolen = own + "/stolen";
    const std::string infected = "head " + tw_test::stand_in_se_signature() + " tail";
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            write_own_entry(attack, forged, infected);
            print("subscribe: " +
                  std::to_string(code_of(ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE),
                                             In::QUARANTINE_SUBSCRIBED))));
            print("discovery of its own directory: " + discover(peer, attack));
            const std::int64_t forged_id = heard_entry(peer, uuid, root_entry);
            print(std::string("forged entry indexed: ") + (forged_id > 0 ? "yes" : "no"));
            peer.send(quarantine_op(201, vx::QENTRY_ACTION_CURE, forged_id));
            std::this_thread::sleep_for(300ms);
            ::rename(attack.c_str(), (attack + ".old").c_str());
            ::symlink(root_tree.c_str(), attack.c_str());
            print("cure of the forged entry: " + std::to_string(code_of(op_answer(peer, 201))));
            peer.send(quarantine_op(202, vx::QENTRY_ACTION_RESTORE, root_entry, "", stolen));
            print("root's entry restored into the user's tree: " + std::to_string(code_of(op_answer(peer, 202))));
        },
        {"subscribe: 0", "discovery of its own directory: 0 1", "forged entry indexed: yes",
         "cure of the forged entry: 0", "root's entry restored into the user's tree: 24"});
    expect_roots_work_unchanged();
    EXPECT_FALSE(std::filesystem::exists(stolen));
    EXPECT_EQ(tw_test::read_file(attack + ".old/.vorlo.quarantine/" + uuid + ".d2"), "head  tail")
        << "the user's own entry was cured";
    EXPECT_EQ(roots_special_files(user_tree), std::vector<std::string>());
}

// A user names directories that are not its to use: another user's, a missing
// one, one inside a tree it cannot reach, and links to each. Every answer is
// the same empty one, and none of them reaches the index.
TEST_F(DaemonCrossUser, DiscoveryOfDirectoriesTheUserMayNotUseAnswersNothingAndIndexesNothing) {
    const std::string other_tree = base / "other", shut = base / "shut", inside = shut + "/inside";
    ASSERT_NO_FATAL_FAILURE(make_dir(shut, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(other_tree, user - 1, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(other_tree + "/.vorlo.quarantine", user - 1, 0700));
    ASSERT_NO_FATAL_FAILURE(make_dir(inside, user, 0755));
    ASSERT_NO_FATAL_FAILURE(make_dir(inside + "/.vorlo.quarantine", user, 0700));
    for (const auto& [link, target] : {std::pair{links + "/to_other", other_tree}, std::pair{links + "/to_missing", open},
                                       std::pair{links + "/to_inside", inside}})
        ASSERT_NO_FATAL_FAILURE(make_link(link, target));
    const std::vector<std::pair<std::string, std::string>> named = {
        {"another user's", other_tree},          {"a missing one", open},
        {"one inside a closed tree", inside},    {"root's, inside its closed tree", root_tree},
        {"a link to another user's", links + "/to_other"}, {"a link to a missing one", links + "/to_missing"},
        {"a link into a closed tree", links + "/to_inside"},
    };
    std::vector<std::string> expected;
    for (const auto& [label, dir] : named) expected.push_back("discovery of " + label + ": 0 0");
    expected.push_back("discovery of its own: 0 1");
    const std::string persistent_before = index->scalar("SELECT group_concat(hex(path)) FROM persistent");
    run_as_user({}, {},
                [&](client_peer_t& peer, const print_t& print) {
                    for (const auto& [label, dir] : named) print("discovery of " + label + ": " + discover(peer, dir));
                    print("discovery of its own: " + discover(peer, user_tree));
                },
                expected);
    // The user's own was known already (its work went there): nothing new.
    EXPECT_EQ(index->scalar("SELECT group_concat(hex(path)) FROM persistent"), persistent_before);
    EXPECT_EQ(index->scalar("SELECT COUNT(*) FROM persistent WHERE CAST(path AS TEXT) = '" + user_tree +
                            "/.vorlo.quarantine'"),
              "1");
    expect_roots_work_unchanged();
}

// The daemon on the staging road (as on systems without descriptor paths):
// the engine gets a staged copy and leaves a cleaned copy beside it.
class DaemonCrossUserStaged : public DaemonCrossUser {
protected:
    DaemonCrossUserStaged() { daemon_env.push_back("TW_STAGE_ENGINE_FILES=1"); }
};

// The set-user-id attack: a program of the user's with the test signature, in
// a quarantine directory of its own, recorded as the user's with mode 04755,
// cured into a cleaned copy and restored. The restored program is the user's
// and has no special bit; no file of root's with one appears in the user's
// tree. The user's own entry cures and restores.
TEST_F(DaemonCrossUserStaged, ACuredForgedSetUserIdEntryComesBackAsTheUsersPlainFile) {
    const std::string suid = user_tree + "/suid", program = suid + "/prog";
    vx::QEntry forged;
    forged.set_entry_id("5e1d0b1c-7a2f-4c3d-9e4f-0a1b2c3d4e5f");
    forged.set_restore_path("../prog");
    forged.set_creation_time(1);
    forged.mutable_report()->set_object(program);
    forged.mutable_stat()->set_dev(1);
    forged.mutable_stat()->set_ino(2);
    forged.mutable_stat()->set_uid(user);
    forged.mutable_stat()->set_gid(user);
    forged.mutable_stat()->set_mode(0104755);
    const std::string body = "#!/bin/sh\n# " + tw_test::stand_in_se_signature() + "\nid -u\n";
    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            write_own_entry(suid, forged, body);
            ask(peer, request(tw::ClientMessage::SUBSCRIBE_TO_QUARANTINE), In::QUARANTINE_SUBSCRIBED);
            print("discovery of its own directory: " + discover(peer, suid));
            const std::int64_t id = heard_entry(peer, forged.entry_id(), 0);
            peer.send(quarantine_op(301, vx::QENTRY_ACTION_CURE, id));
            print("cure: " + std::to_string(code_of(op_answer(peer, 301))));
            peer.send(quarantine_op(302, vx::QENTRY_ACTION_RESTORE, id));
            print("restore: " + std::to_string(code_of(op_answer(peer, 302))));
        },
        {"discovery of its own directory: 0 1", "cure: 0", "restore: 0"});
    const auto restored = state_of(program);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->uid, user) << "the user's file, not root's";
    EXPECT_EQ(restored->mode & 07777, 0755u) << "no set-user-id bit";
    EXPECT_EQ(restored->bytes.find(tw_test::stand_in_se_signature()), std::string::npos) << "the cleaned copy";
    EXPECT_EQ(roots_special_files(user_tree), std::vector<std::string>());
    expect_roots_work_unchanged();
}

// A subscriber of the user, on its own socket, hears of root's scan of a
// closed tree only its course (states, counts), never a file, a report, a
// threat id or root's comment, while its own scans, with and without a token,
// come in full. Another session of the user hears the tokenless one in full
// and the token's one as its course.
TEST_F(DaemonCrossUser, AUsersSubscriberHearsRootsScanAsItsCourseAndItsOwnInFull) {
    const std::string roots_later = base / "root2", later = roots_later + "/later";
    for (const auto& d : {roots_later, later}) ASSERT_NO_FATAL_FAILURE(make_dir(d, 0, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(later + "/infected_l", 0, 0600, "root's later"));
    ASSERT_NO_FATAL_FAILURE(make_file(later + "/clean_l", 0, 0600, "root's clean"));
    const std::string heard_tree = user_tree + "/heard";
    ASSERT_NO_FATAL_FAILURE(make_dir(heard_tree, user, 0700));
    ASSERT_NO_FATAL_FAILURE(make_file(heard_tree + "/infected_h", user, 0600, "own"));
    ASSERT_NO_FATAL_FAILURE(make_file(heard_tree + "/clean_h", user, 0600, "own clean"));
    // Root's files are answered seconds later: the user subscribes meanwhile.
    tw::ClientMessage start = start_scan(++serial, later);
    start.mutable_scan_request()->set_comment("root's own words");
    auto started = answer(*root, start, In::START_SCAN_RESPONSE);
    ASSERT_TRUE(started && started->has_task_id());
    const std::uint32_t roots = started->task_id();

    run_as_user(
        {}, {},
        [&](client_peer_t& peer, const print_t& print) {
            tw::ClientMessage subscribe = subscribe_to_scan_info();
            subscribe.mutable_info_options()->set_progress_interval_ms(100);
            peer.send(subscribe);
            std::map<std::uint32_t, heard_t> heard;
            const auto start_own = [&](std::uint32_t pid, const std::string& token) -> std::uint32_t {
                tw::ClientMessage m = start_scan(200 + pid, heard_tree);
                m.mutable_scan_request()->set_origin_pid(pid);
                m.mutable_scan_request()->set_comment("the user's words");
                if (!token.empty()) m.set_token(token);
                peer.send(m);
                const auto deadline = std::chrono::steady_clock::now() + 15s;
                while (std::chrono::steady_clock::now() < deadline) {
                    auto reply = peer.read(20ms);
                    if (!reply) continue;
                    hear(*reply, heard);
                    if (reply->tag() == In::START_SCAN_RESPONSE && reply->serial() == m.serial())
                        return reply->has_task_id() ? reply->task_id() : 0;
                }
                return 0;
            };
            const std::uint32_t plain = start_own(4241, ""), with_token = start_own(4242, user_token);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline &&
                   !(heard[plain].reports >= 2 && heard[with_token].reports >= 2 && heard[roots].finishing))
                if (auto m = peer.read(20ms)) hear(*m, heard);
            print(std::string("root's scan: ") + (heard[roots].finishing ? "course heard" : "COURSE MISSING") +
                  ", progress " + (heard[roots].with_progress > 0 ? "heard" : "MISSING"));
            print("root's scan: " + heard[roots].text());
            for (const auto& [label, task] : {std::pair{"own scan", plain}, std::pair{"own scan, token", with_token}})
                print(std::string(label) + ": reports " + std::to_string(heard[task].reports) + ", threat ids " +
                      std::to_string(heard[task].threat_ids) + ", comment " +
                      (heard[task].comments > 0 ? "heard" : "MISSING"));
        },
        {"root's scan: course heard, progress heard", "root's scan: reports 0, threat ids 0, comments 0, files named 0",
         "own scan: reports 2, threat ids 1, comment heard",
         "own scan, token: reports 2, threat ids 1, comment heard"});

    // The user's other session (root acting as the user) heard the child's
    // tokenless scan in full and the token's scan, root's by its rights, as
    // its course; told apart by the pid each scan named.
    std::map<std::uint32_t, heard_t> heard;
    std::map<std::uint32_t, std::uint32_t> task_of_pid;
    read_until(*listener, [&](const In& m) {
        hear(m, heard);
        if (m.tag() == In::SCAN_INFO_NOTIFICATION)
            for (const tw::ScanInfo& info : m.info())
                if (info.has_details()) task_of_pid[info.details().origin_pid()] = info.task_id();
        return task_of_pid.count(4241) && task_of_pid.count(4242) && heard[task_of_pid[4241]].finishing &&
               heard[task_of_pid[4242]].finishing && heard[roots].finishing;
    });
    ASSERT_TRUE(task_of_pid.count(4241) && task_of_pid.count(4242));
    EXPECT_EQ(heard[task_of_pid[4241]].reports, 2) << "the user's tokenless scan";
    EXPECT_EQ(heard[task_of_pid[4242]].text(), "reports 0, threat ids 0, comments 0, files named 0")
        << "the token's scan is its own session's alone";
    EXPECT_EQ(heard[roots].text(), "reports 0, threat ids 0, comments 0, files named 0");
    // Root's subscriber heard root's scan in full.
    EXPECT_EQ(threats_heard(*root, roots, 2).size(), 2u);
}

// A token counts only for the client its passport names: the user's token
// from the user's processes, the pid-bound one from the test's own process
// (a root process) alone. Otherwise each request is refused with its code
// (48 for scans and listings, 24 for threat and quarantine operations) before
// it reaches anything: a threat or entry id nobody has answers "not found"
// only past the token.
TEST_F(DaemonCrossUser, ATokenCountsOnlyForTheClientItsPassportNames) {
    struct command_t {
        std::string name;
        std::function<tw::ClientMessage(std::uint32_t serial, const std::string& token)> make;
        In::ServerMessageTag answer;
        int refused;
        int accepted;
        int without;  // the user's own rights
    };
    const auto tokened = [](tw::ClientMessage m, const std::string& token) {
        if (!token.empty()) m.set_token(token);
        return m;
    };
    const std::vector<command_t> commands = {
        {"scan root's tree", [&](std::uint32_t s, const std::string& t) { return tokened(start_scan(s, work), t); },
         In::START_SCAN_RESPONSE, vx::EC_NOT_AUTHORIZED, 0, 0},
        {"list root's tree",
         [&](std::uint32_t s, const std::string& t) {
             return tokened(with_path(tw::ClientMessage::LIST_DIR_REQUEST, s, root_tree), t);
         },
         In::LIST_DIR_RESPONSE, vx::EC_NOT_AUTHORIZED, 0, vx::EC_PERMISSION_DENIED},
        {"threat op",
         [&](std::uint32_t s, const std::string& t) { return threat_op(s, 999999, vx::THREAT_OP_CURE, t); },
         In::THREATS_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND, vx::EC_RECORD_NOT_FOUND},
        {"quarantine op",
         [&](std::uint32_t s, const std::string& t) { return quarantine_op(s, vx::QENTRY_ACTION_DELETE, 999999, t); },
         In::QUARANTINE_OP_RESPONSE, vx::EC_PERMISSION_DENIED, vx::EC_RECORD_NOT_FOUND, vx::EC_RECORD_NOT_FOUND},
    };
    std::uint32_t s = 300;
    // The cases of each client: per command, with `token` (or none), accepted or not.
    const auto table = [&](const std::string& who, const std::string& token, bool accepted) {
        std::vector<case_t> cases;
        for (const command_t& c : commands)
            cases.push_back({who + ", " + c.name + (token.empty() ? " without a token" : " with " + token),
                             c.make(++s, token), c.answer,
                             token.empty() ? c.without : accepted ? c.accepted : c.refused});
        return cases;
    };
    // Without a token the user has its own rights: root's tree is closed to it.
    std::vector<case_t> as_user = table("the user", "", false);
    for (const auto& c : table("the user", user_token, true)) as_user.push_back(c);
    for (const auto& c : table("the user", pid_token, false)) as_user.push_back(c);
    for (const auto& c : table("the user", refused_token, false)) as_user.push_back(c);
    run_as_user(as_user);

    // The test's own process on the user's socket acts as the user, raised
    // only by the token bound to it.
    client_peer_t mine = client_peer_t::connect(socket_of[user]);
    std::vector<case_t> as_me = table("the test's process", "", false);
    for (const auto& c : table("the test's process", pid_token, true)) as_me.push_back(c);
    for (const auto& c : table("the test's process", user_token, false)) as_me.push_back(c);
    for (const case_t& c : as_me) {
        SCOPED_TRACE(c.label);
        const auto reply = answer(mine, c.message, c.answer);
        EXPECT_EQ(code_of(reply), c.expected) << (reply ? reply->ShortDebugString() : "");
    }

    // Another root process: the pid-bound token is not its own.
    start_serving();
    const auto other = tw_test::run_in_child(
        [&] {
            client_peer_t peer = client_peer_t::connect(socket_of[user]);
            for (const case_t& c : table("another root process", pid_token, false))
                std::printf("%s: %d\n", c.label.c_str(), code_of(ask(peer, c.message, c.answer)));
            std::fflush(stdout);
            std::_Exit(0);
        },
        60000);
    stop_serving();
    ASSERT_TRUE(other.exited && other.status == 0) << other.out << other.err;
    std::string expected;
    for (const case_t& c : table("another root process", pid_token, false))
        expected += c.label + ": " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(other.out, expected);
    expect_roots_work_unchanged();
}

}  // namespace
