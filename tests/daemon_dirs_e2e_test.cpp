// The real daemon process under the stand-in hubd, against odd run and
// variable-data directories, and what each way of ending leaves on disk.
//
// Every case runs in a scratch tree of its own and compares the tree before
// and after: whatever the configuration names, the daemon ends with 102 or
// serves, and it changes nothing but what it made itself, which is gone again
// once it has ended.
//
// Cases that need another user's directory, a read-only mount or a changed
// root run only as root with mount namespaces at hand (a private namespace of
// the daemon's own, so that nothing of the machine's is mounted over), and
// say why they skip elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_e2e.h"
#include "tests/support/local_socket.h"
#include "tests/support/stand_in_hubd.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
using tw_test::stand_in_hubd_t;
using Out = vx::Tarnwick2HubdMessage;

const std::string daemon_path = TW_DAEMON_PATH;
const std::string build_dir = TW_BUILD_DIR;

// Every entry below `root`, symbolic links not followed, keyed by its path
// relative to `root`: type and mode, owner, inode, and the bytes of a regular
// file or the target of a link.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    const auto describe = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            tree[path.string()] = std::string("lstat: ") + std::strerror(errno);
            return;
        }
        std::string text = std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + " gid " +
                           std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) text += " bytes " + tw_test::read_file(path.string());
        if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(path).string();
        tree[std::filesystem::relative(path, root).string()] = text;
    };
    describe(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it)
        describe(it->path());
    return tree;
}

// The entries that differ between two listings, one line each.
std::string tree_changes(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, text] : before) {
        const auto found = after.find(path);
        if (found == after.end())
            out += "gone: " + path + "\n";
        else if (found->second != text)
            out += "changed: " + path + ": " + text + " => " + found->second + "\n";
    }
    for (const auto& [path, text] : after)
        if (!before.count(path)) out += "new: " + path + ": " + text + "\n";
    return out;
}

bool is_root() { return ::geteuid() == 0; }

// True when this process may give the daemon a private mount namespace.
bool mount_namespaces() {
    static const bool usable =
        is_root() && tw_test::run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "true"}).status == 0;
    return usable;
}

// The daemon started in a private mount namespace where `shell` (sh -c, its
// arguments as $1...) runs first and then execs the daemon.
stand_in_hubd_t::options_t in_own_namespace(const std::string& shell, const std::vector<std::string>& args) {
    stand_in_hubd_t::options_t options;
    options.daemon_path = "/usr/bin/unshare";
    options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", shell, "sh"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

// The daemon with `dir` mounted read-only (for it alone).
stand_in_hubd_t::options_t with_read_only(const std::string& dir) {
    return in_own_namespace(R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2")",
                            {dir, daemon_path});
}

// The daemon with `root` as its root directory, and in it /usr, /proc, the
// build tree (its libraries) and `var` as /var, mounted for it alone.
stand_in_hubd_t::options_t with_root(const std::string& root, const std::string& var) {
    for (const char* dir : {"usr", "proc", "var"}) std::filesystem::create_directory(root + "/" + dir);
    std::filesystem::create_directories(root + build_dir);
    std::filesystem::create_symlink("usr/lib", root + "/lib");
    std::filesystem::create_symlink("usr/lib64", root + "/lib64");
    return in_own_namespace(R"(mount --rbind /usr "$1/usr" && mount --rbind /proc "$1/proc" &&)"
                            R"( mount --bind "$2" "$1$2" && mount --bind "$3" "$1/var" && exec chroot "$1" "$4")",
                            {root, build_dir, var, daemon_path});
}

// The exit with `code`, and its exit line.
void expect_logged_exit(stand_in_hubd_t& hubd, int code) {
    tw_test::expect_exit(hubd, code);
    EXPECT_NE(hubd.stderr_text().find("Exit with status " + std::to_string(code) + " "), std::string::npos)
        << hubd.stderr_text();
}

bool acknowledged(const stand_in_hubd_t& hubd) {
    for (const auto& m : hubd.seen())
        if (m.tag() == Out::MY_INFO_NOTIFICATION) return true;
    return false;
}

enum class outcome_t {
    refused,           // 102 at the configuration
    serves,            // up, the vmon socket made and listening
    serves_no_socket,  // up, the vmon order answered with an error
};

// What a case sets up in its scratch tree.
struct setup_t {
    std::optional<std::string> run_dir;      // unset: a plain directory of the stand-in's
    std::optional<std::string> var_lib_dir;  // unset: the stand-in's
    stand_in_hubd_t::options_t options;      // how the daemon is started
    std::string socket_seen_at;              // serves: where the test finds the socket
    std::vector<std::string> gone;           // entries of the scratch tree that the daemon replaced
    // A directory outside the compared tree, kept for the daemon's run.
    std::shared_ptr<tw_test::temp_dir_t> outside;
};

enum class needs_t { nothing, root, mount_namespace };

struct dir_case_t {
    const char* name;
    std::function<setup_t(const std::string& scratch)> prepare;
    outcome_t outcome;
    std::string log_text;  // the daemon's log holds it; "SCRATCH" stands for the scratch tree
    needs_t needs = needs_t::nothing;
};

// Runs one case: configure, order the vmon socket, end with SIGTERM unless
// refused, and compare the scratch tree with what it was.
void run_case(const dir_case_t& c) {
    if (c.needs == needs_t::mount_namespace && !mount_namespaces()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": needs root and mount namespaces\n";
        return;
    }
    if (c.needs == needs_t::root && !is_root()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": giving a directory to another user needs root\n";
        return;
    }
    tw_test::temp_dir_t scratch;
    setup_t setup = c.prepare(scratch.path());
    auto before = tree_of(scratch.path());

    setup.options.daemon_path = setup.options.daemon_path.empty() ? daemon_path : setup.options.daemon_path;
    stand_in_hubd_t hubd(setup.options);
    hubd.start();
    const auto first = hubd.read(10s);
    ASSERT_TRUE(first) << hubd.stderr_text();
    ASSERT_EQ(first->tag(), Out::GET_CONFIG_REQUEST);

    vx::TarnwickConfig config = hubd.default_config();
    if (setup.run_dir) config.set_run_dir(*setup.run_dir);
    if (setup.var_lib_dir) config.set_var_lib_dir(*setup.var_lib_dir);
    hubd.send_config(config, 1);

    if (c.outcome == outcome_t::refused) {
        expect_logged_exit(hubd, 102);
        EXPECT_FALSE(acknowledged(hubd));
    } else {
        ASSERT_TRUE(hubd.wait_for(Out::MY_INFO_NOTIFICATION, 10s)) << hubd.stderr_text();
        hubd.send_create_vmon_socket();
        const auto answer = tw_test::next_other(hubd);
        ASSERT_TRUE(answer) << hubd.stderr_text();
        ASSERT_EQ(answer->tag(), Out::CREATE_VMON_SOCKET_RESPONSE);
        if (c.outcome == outcome_t::serves) {
            EXPECT_FALSE(answer->has_error()) << answer->ShortDebugString() << "\n" << hubd.stderr_text();
            EXPECT_TRUE(tw_test::accepts_connections(setup.socket_seen_at)) << setup.socket_seen_at;
        } else {
            EXPECT_FALSE(answer->has_client_socket()) << answer->ShortDebugString();
            EXPECT_TRUE(answer->has_error());
        }
        // Still up: statistics go on, and SIGTERM is obeyed.
        EXPECT_TRUE(hubd.wait_for(Out::MY_STAT_NOTIFICATION, 5s)) << hubd.stderr_text();
        hubd.signal(SIGTERM);
        expect_logged_exit(hubd, 107);
    }
    std::string text = c.log_text;
    if (const auto at = text.find("SCRATCH"); at != std::string::npos) text.replace(at, 7, scratch.path());
    EXPECT_NE(hubd.stderr_text().find(text), std::string::npos) << text << "\n" << hubd.stderr_text();

    for (const auto& path : setup.gone) before.erase(path);
    EXPECT_EQ(tree_changes(before, tree_of(scratch.path())), "");
}

std::string make_dir(const std::string& path, mode_t mode = 0755) {
    std::filesystem::create_directory(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

setup_t run_dir_at(const std::string& run_dir, const std::string& socket_seen_at = {}) {
    setup_t s;
    s.run_dir = run_dir;
    s.socket_seen_at = socket_seen_at.empty() ? run_dir + "/.vorlo.tarnwick/vmon" : socket_seen_at;
    return s;
}

TEST(DaemonDirsE2E, ARunDirectoryOfAnyKindGets102OrAWorkingDaemonAndTheTreeIsLeftAsItWas) {
    const dir_case_t cases[] = {
        {"a directory", [](const std::string& s) { return run_dir_at(make_dir(s + "/run")); }, outcome_t::serves,
         "Debug: Server: socket "},
        {"a symbolic link to another directory",
         [](const std::string& s) {
             make_dir(s + "/target");
             std::filesystem::create_directory_symlink("target", s + "/link");
             return run_dir_at(s + "/link", s + "/target/.vorlo.tarnwick/vmon");
         },
         outcome_t::serves, "Debug: Server: socket "},
        {"a directory of another user",
         [](const std::string& s) {
             const std::string theirs = make_dir(s + "/theirs");
             EXPECT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
             return run_dir_at(theirs);
         },
         outcome_t::serves, "Debug: Server: socket ", needs_t::root},
        {"a read-only directory",
         [](const std::string& s) {
             const std::string ro = make_dir(s + "/ro", 0555);
             setup_t setup = run_dir_at(ro);
             // Root writes where the mode forbids it: the mount makes it read-only.
             if (is_root()) setup.options = with_read_only(ro);
             return setup;
         },
         outcome_t::serves_no_socket, "Warning: Cannot create client socket",
         is_root() ? needs_t::mount_namespace : needs_t::nothing},
        {"/ (the daemon's root is the scratch tree)",
         [](const std::string& s) {
             setup_t setup = run_dir_at("/", s + "/.vorlo.tarnwick/vmon");
             // The databases go to a directory outside the compared tree.
             setup.outside = std::make_shared<tw_test::temp_dir_t>();
             setup.options = with_root(s, setup.outside->path());
             setup.var_lib_dir = "/var";
             return setup;
         },
         outcome_t::serves, "Debug: Server: socket \"/.vorlo.tarnwick/vmon\" created", needs_t::mount_namespace},
        {"a file",
         [](const std::string& s) {
             tw_test::write_file(s + "/file", "kept");
             return run_dir_at(s + "/file");
         },
         outcome_t::refused, "Error: Bad run_dir \"SCRATCH/file\": not a directory"},
        {"missing", [](const std::string& s) { return run_dir_at(s + "/missing"); }, outcome_t::refused,
         "Error: Bad run_dir \"SCRATCH/missing\": No such file or directory"},
        {"a relative path",
         [](const std::string& s) {
             make_dir(s + "/run");
             return run_dir_at("run");
         },
         outcome_t::refused, "Error: Bad run_dir \"run\": not an absolute path"},
        {"empty", [](const std::string&) { return run_dir_at(""); }, outcome_t::refused,
         "Error: Bad run_dir \"\": not an absolute path"},
        {"a NUL byte after an existing directory",
         [](const std::string& s) { return run_dir_at(make_dir(s + "/run") + std::string("\0/junk", 6)); },
         outcome_t::refused, "Error: Bad run_dir: a NUL byte in the path"},
        {"a symbolic link planted at the socket directory's name",
         [](const std::string& s) {
             const std::string run = make_dir(s + "/run");
             tw_test::write_file(make_dir(s + "/elsewhere", 0700) + "/kept", "kept");
             std::filesystem::create_directory_symlink("../elsewhere", run + "/.vorlo.tarnwick");
             return run_dir_at(run);
         },
         outcome_t::serves_no_socket,
         "Error: Server SCRATCH/run/.vorlo.tarnwick: refused as the socket directory: a symbolic link"},
        {"a file at the socket directory's name",
         [](const std::string& s) {
             const std::string run = make_dir(s + "/run");
             tw_test::write_file(run + "/.vorlo.tarnwick", "kept");
             return run_dir_at(run);
         },
         outcome_t::serves_no_socket,
         "Error: Server SCRATCH/run/.vorlo.tarnwick: refused as the socket directory: not a directory"},
        {"a run directory too long for a socket address",
         [](const std::string& s) {
             return run_dir_at(make_dir(make_dir(s + "/" + std::string(60, 'a')) + "/" + std::string(60, 'b')));
         },
         outcome_t::serves_no_socket, "Warning: Cannot create client socket"},
        {"the socket directory an earlier run left, with a stale socket",
         [](const std::string& s) {
             const std::string dir = make_dir(make_dir(s + "/run") + "/.vorlo.tarnwick", 0711);
             EXPECT_TRUE(tw_test::leave_stale_socket(dir + "/vmon")) << std::strerror(errno);
             setup_t setup = run_dir_at(s + "/run");
             // Replaced by the daemon's own socket, which goes at the end;
             // the directory it did not make stays.
             setup.gone = {"run/.vorlo.tarnwick/vmon"};
             return setup;
         },
         outcome_t::serves, "Debug: Server: socket "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// var_lib_dir receives the databases: a value that cannot hold them is
// refused before anything is written anywhere.
TEST(DaemonDirsE2E, AVariableDataDirectoryThatCannotHoldTheDatabasesGets102AndNothingIsWritten) {
    const auto var_at = [](const std::string& value) {
        setup_t s;
        s.var_lib_dir = value;
        return s;
    };
    const dir_case_t cases[] = {
        {"a NUL byte after an existing directory",
         [&](const std::string& s) { return var_at(make_dir(s + "/var") + std::string("\0/junk", 6)); },
         outcome_t::refused, "Error: Bad var_lib_dir: a NUL byte in the path"},
        {"a file",
         [&](const std::string& s) {
             tw_test::write_file(s + "/file", "kept");
             return var_at(s + "/file");
         },
         outcome_t::refused, "Error: Bad var_lib_dir \"SCRATCH/file\": not a directory"},
        {"a relative path",
         [&](const std::string& s) {
             make_dir(s + "/var");
             return var_at("var");
         },
         outcome_t::refused, "Error: Bad var_lib_dir \"var\": not an absolute path"},
        {"missing", [&](const std::string& s) { return var_at(s + "/missing"); }, outcome_t::refused,
         "Error: Bad var_lib_dir \"SCRATCH/missing\": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
    }
}

// Every way of ending that runs the teardown takes the sockets and the socket
// directory that the daemon made with it.
TEST(DaemonDirsE2E, EveryExitThroughTheTeardownRemovesTheSocketDirectory) {
    struct exit_case_t {
        const char* name;
        std::function<void(stand_in_hubd_t& hubd, const std::string& scratch)> end;
        int status;
        const char* log_text;
    };
    const auto reload = [](stand_in_hubd_t& hubd, const std::function<void(vx::TarnwickConfig&)>& change) {
        vx::TarnwickConfig config = hubd.default_config();
        change(config);
        hubd.send_config(config, 2);
    };
    const exit_case_t cases[] = {
        {"SIGTERM", [](stand_in_hubd_t& hubd, const std::string&) { hubd.signal(SIGTERM); }, 107,
         "Notice: Termination signal received, exiting..."},
        {"hubd closes the link", [](stand_in_hubd_t& hubd, const std::string&) { hubd.close_link(); }, 1,
         "Error: Monitor: Link disconnected"},
        {"hubd sends garbage",
         [](stand_in_hubd_t& hubd, const std::string&) {
             hubd.send_raw(std::string("\x03\x00\x00\x00\xff\xff\xff", 7));
         },
         1, "Error: Monitor: "},
        {"a reload whose run_dir has a NUL byte",
         [&](stand_in_hubd_t& hubd, const std::string& scratch) {
             reload(hubd, [&](vx::TarnwickConfig& c) { c.set_run_dir(scratch + std::string("\0/junk", 6)); });
         },
         102, "Error: Bad run_dir: a NUL byte in the path"},
        {"a reload whose log file cannot be opened",
         [&](stand_in_hubd_t& hubd, const std::string& scratch) {
             reload(hubd, [&](vx::TarnwickConfig& c) {
                 c.mutable_actual_log()->set_type(vx::Log::FILE);
                 c.mutable_actual_log()->set_path(scratch + "/no/such/dir/daemon.log");
             });
         },
         102, "Error: Cannot create log"},
        {"SIGTERM after a reload that moved the run directory",
         [&](stand_in_hubd_t& hubd, const std::string& scratch) {
             reload(hubd, [&](vx::TarnwickConfig& c) { c.set_run_dir(scratch + "/other"); });
             ASSERT_TRUE(hubd.wait_for(Out::MY_INFO_NOTIFICATION, 10s)) << hubd.stderr_text();
             hubd.send_create_vmon_socket();
             const auto answer = tw_test::next_other(hubd);
             ASSERT_TRUE(answer && answer->has_client_socket()) << hubd.stderr_text();
             EXPECT_EQ(answer->client_socket(), scratch + "/other/.vorlo.tarnwick/vmon");
             EXPECT_FALSE(std::filesystem::exists(scratch + "/run/.vorlo.tarnwick"))
                 << "the previous directory goes at once";
             hubd.signal(SIGTERM);
         },
         107, "Notice: Termination signal received, exiting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tw_test::temp_dir_t scratch;
        const std::string run = make_dir(scratch / "run");
        make_dir(scratch / "other");
        const auto before = tree_of(scratch.path());
        stand_in_hubd_t::options_t options;
        options.daemon_path = daemon_path;
        stand_in_hubd_t hubd(options);
        hubd.start();
        vx::TarnwickConfig config = hubd.default_config();
        config.set_run_dir(run);
        hubd.send_config(config, 1);
        ASSERT_TRUE(hubd.wait_for(Out::MY_INFO_NOTIFICATION, 10s)) << hubd.stderr_text();
        hubd.send_create_socket(::geteuid());
        hubd.send_create_vmon_socket();
        for (const char* name : {"client", "vmon"}) {
            const auto answer = tw_test::next_other(hubd);
            ASSERT_TRUE(answer && answer->has_client_socket()) << name << "\n" << hubd.stderr_text();
            EXPECT_TRUE(tw_test::accepts_connections(answer->client_socket())) << answer->client_socket();
        }

        c.end(hubd, scratch.path());
        expect_logged_exit(hubd, c.status);
        EXPECT_NE(hubd.stderr_text().find(c.log_text), std::string::npos) << hubd.stderr_text();
        EXPECT_EQ(tree_changes(before, tree_of(scratch.path())), "");
    }
}

}  // namespace
