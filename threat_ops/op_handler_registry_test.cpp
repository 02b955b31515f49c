// The registry of operation handlers: which client handles which operation
// for which path.
#include "threat_ops/op_handler_registry.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "tests/support/io_loop.h"
#include "tests/support/op_session.h"

namespace {

using tw_test::in_loop;
using handler_ptr = tw_op_handler_registry_t::handler_ptr;
using paths_t = tw_op_handler_registry_t::paths_t;

using silent_session_t = tw_test::cure_keeping_session_t;

paths_t paths_of(std::initializer_list<const char*> list) {
    paths_t paths;
    for (const char* p : list) *paths.Add() = p;
    return paths;
}

tw::Handlers all_flags() {
    tw::Handlers h;
    h.set_cure(true);
    h.set_quarantine(true);
    h.set_delete_(true);
    h.set_restore_qentry(true);
    h.set_discovery(true);
    h.set_update_qentry(true);
    return h;
}

// Members are destroyed in reverse order, so `session` outlives the registry, whose handlers keep
// a plain pointer to it. `io` comes first because the registry holds a reference to it.
struct OpHandlerRegistry : ::testing::Test {
    boost::asio::io_context io;
    silent_session_t session;
    tw_op_handler_registry_t registry{io};

    // Goes through the loop because `register_handlers` asserts the I/O thread; the finders can be
    // called straight from the test body.
    handler_ptr add(const tw::Handlers& flags, std::initializer_list<const char*> paths) {
        return in_loop(io, [&] { return registry.register_handlers(&session, flags, paths_of(paths)); });
    }
};

// Registers overlapping prefixes with different flags, then looks up the same paths for cure and
// for delete. Only `data`, `data_in` and `deep_no_cure` take deletes, so a delete outside /data
// finds nothing, while a cure falls back to `root`.
TEST_F(OpHandlerRegistry, FindersChooseTheLongestWholeDirectoryPrefixAndTheLaterAmongEquals) {
    tw::Handlers cure_only;
    cure_only.set_cure(true);
    tw::Handlers no_cure = all_flags();
    no_cure.clear_cure();  // left out: counts as false

    const handler_ptr data = add(all_flags(), {"/data"});
    const handler_ptr data_in = add(all_flags(), {"/data/in/"});
    const handler_ptr first_same = add(cure_only, {"/same"});
    // The matching prefix is this record's second one, and it is written with a slash while
    // `first_same` has none. Both are stored as "/same/", so the lengths tie at 6 and the later
    // record wins.
    const handler_ptr later_same = add(cure_only, {"/other", "/same/"});
    const handler_ptr deep_no_cure = add(no_cure, {"/data/in/deep"});
    const handler_ptr root = add(cure_only, {});  // no path: everything

    // The null entry lets a lookup without a result be named as well. `at` throws for a handler
    // that is not in the map, so an unexpected one cannot pass unnoticed.
    const std::map<handler_ptr, std::string> names = {
        {data, "data"},           {data_in, "data_in"}, {first_same, "first_same"}, {later_same, "later_same"},
        {deep_no_cure, "no_cure"}, {root, "root"},       {nullptr, "none"}};
    struct case_t {
        const char* path;
        const char* cure;
        const char* delete_;
    };
    // For "/data/in/deep/f" the longest prefix is "/data/in/deep/", which serves the delete. Its
    // record lacks the cure flag, so the cure goes to the next longest, "/data/in/". "relative"
    // and the empty path do not start with "/", so even `root` does not match them.
    const case_t cases[] = {
        {"/data/in/f", "data_in", "data_in"},
        {"/data/x", "data", "data"},
        {"/data/in/deep/f", "data_in", "no_cure"},
        {"/data", "root", "none"},
        {"/data/", "data", "data"},
        {"/dat", "root", "none"},
        {"/database/f", "root", "none"},
        {"/same/f", "later_same", "none"},
        {"/other/f", "later_same", "none"},
        {"/elsewhere", "root", "none"},
        {"relative", "none", "none"},
        {"", "none", "none"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(names.at(registry.find_cure_handler(c.path)), c.cure);
        EXPECT_EQ(names.at(registry.find_delete_handler(c.path)), c.delete_);
    }
}

// Gives each registration a single flag and a prefix of its own, then tries every finder on every
// prefix. A finder wired to the wrong flag would miss its own registration and hit another.
TEST_F(OpHandlerRegistry, EachFinderReadsOnlyItsOwnFlag) {
    using finder_t = handler_ptr (tw_op_handler_registry_t::*)(const std::string&) const;
    struct case_t {
        std::string name;
        void (tw::Handlers::*set)(bool);
        finder_t find;
    };
    const std::vector<case_t> cases = {
        {"cure", &tw::Handlers::set_cure, &tw_op_handler_registry_t::find_cure_handler},
        {"quarantine", &tw::Handlers::set_quarantine, &tw_op_handler_registry_t::find_quarantine_handler},
        {"delete", &tw::Handlers::set_delete_, &tw_op_handler_registry_t::find_delete_handler},
        {"restore", &tw::Handlers::set_restore_qentry, &tw_op_handler_registry_t::find_restore_qentry_handler},
        {"update", &tw::Handlers::set_update_qentry, &tw_op_handler_registry_t::find_update_qentry_handler},
    };
    std::vector<handler_ptr> handlers;
    for (const case_t& c : cases) {
        tw::Handlers flags;
        (flags.*c.set)(true);
        const std::string prefix = "/" + c.name;
        handlers.push_back(add(flags, {prefix.c_str()}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (std::size_t j = 0; j < cases.size(); ++j) {
            SCOPED_TRACE(cases[j].name + " finder on the " + cases[i].name + " registration");
            // Only the diagonal may match: the cure finder on "/cure/f" yields the first handler,
            // but on "/delete/f" it yields null, although the prefix there matches.
            EXPECT_EQ((registry.*cases[j].find)("/" + cases[i].name + "/f"), i == j ? handlers[i] : nullptr);
        }
    }
    // None of the flags set above is the discovery flag, so this list must stay empty.
    EXPECT_TRUE(registry.discovery_handlers().empty());
}

TEST_F(OpHandlerRegistry, UpdateReplacesFlagsAndPrefixesButKeepsTheHandlerAndItsPendingRequests) {
    const handler_ptr handler = add(all_flags(), {"/a"});
    int cured = 0;
    // The first request on this handler, hence serial 1 in the answer below.
    in_loop(io, [&] { handler->async_cure("/a/f", [&](const vx::Error&, const vx::ScanReport&) { ++cured; }); });
    tw::Handlers delete_only;
    delete_only.set_delete_(true);
    in_loop(io, [&] { registry.update_handlers(handler, delete_only, paths_of({"/b"})); });
    EXPECT_EQ(registry.size(), 1u);
    // The prefix now matches but the cure flag is gone; the next line checks the opposite case,
    // where the flag is set but the old prefix is gone.
    EXPECT_EQ(registry.find_cure_handler("/b/f"), nullptr);
    EXPECT_EQ(registry.find_delete_handler("/a/f"), nullptr);
    EXPECT_EQ(registry.find_delete_handler("/b/f"), handler);
    // The answer is still accepted after the cure flag was withdrawn: flags steer lookups, not
    // requests already sent. EXPECT_FALSE on an error code means success.
    in_loop(io, [&] { EXPECT_FALSE(handler->handle_cure_response(1, vx::ScanReport())); });
    EXPECT_EQ(cured, 1);

    // An update for a handler that is not registered changes nothing.
    tw_op_handler_registry_t other(io);
    in_loop(io, [&] { other.update_handlers(handler, all_flags(), paths_of({})); });
    EXPECT_EQ(other.size(), 0u);
}

// "/z" is registered before "/a", so a list sorted by prefix would fail. The registration between
// them has every other flag set and must be left out.
TEST_F(OpHandlerRegistry, DiscoveryHandlersComeBackInRegistrationOrder) {
    tw::Handlers discovery;
    discovery.set_discovery(true);
    const handler_ptr first = add(discovery, {"/z"});
    tw::Handlers no_discovery = all_flags();
    no_discovery.set_discovery(false);
    add(no_discovery, {});
    const handler_ptr second = add(discovery, {"/a"});
    EXPECT_EQ(registry.discovery_handlers(), (std::vector<handler_ptr>{first, second}));
}

TEST_F(OpHandlerRegistry, UnregisteringRemovesTheRecordsAndFailsThePendingRequests) {
    const handler_ptr handler = add(all_flags(), {"/a"});
    const handler_ptr other = add(all_flags(), {"/"});
    std::vector<int> codes;
    // `codes` is filled inside `unregister_handlers`, because cancelling calls the pending
    // callback directly.
    in_loop(io, [&] {
        handler->async_delete("/a/f", tw_file_key_t(1, 2), [&](const vx::Error& e) { codes.push_back(e.code()); });
        registry.unregister_handlers(handler, vx::make_error_code(vx::EC_LINK_DISCONNECTED));
    });
    EXPECT_EQ(codes, (std::vector<int>{vx::EC_LINK_DISCONNECTED}));
    EXPECT_EQ(registry.size(), 1u);
    // Before the removal "/a/" beat "/"; now the shorter prefix of `other` is the only match left.
    EXPECT_EQ(registry.find_delete_handler("/a/f"), other);
}

// Reads from a second thread while the I/O thread adds, changes and removes a record, so that
// lookups meet the list in the middle of changes.
TEST_F(OpHandlerRegistry, LookupsFromAnotherThreadRunWhileTheLoopRegisters) {
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    const handler_ptr base = add(all_flags(), {"/data"});
    std::thread reader([&] {
        while (!stop) {
            const handler_ptr h = registry.find_quarantine_handler("/data/in/f");
            if (h) ++found;
            registry.discovery_handlers();
        }
    });
    in_loop(io, [&] {
        // Until the reader has overlapped a good number of lookups with the changes.
        for (int i = 0; i < 200 || found < 200; ++i) {
            auto h = registry.register_handlers(&session, all_flags(), paths_of({"/data/in"}));
            registry.update_handlers(h, all_flags(), paths_of({"/data/in", "/x"}));
            registry.unregister_handlers(h, vx::make_error_code(vx::EC_LINK_DISCONNECTED));
        }
    });
    stop = true;
    reader.join();
    EXPECT_GT(found.load(), 0);
    // Each round removes the record it added, so only `base` remains.
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.find_quarantine_handler("/data/in/f"), base);
}

}  // namespace
