// The configuration holder. Applying a configuration changes the process-wide
// log, so every test that applies one runs in a child process that starts
// with the log as a fresh process has it (buffering, level Debug).
#include "core/config.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cf/app.h"
#include "cf/log.h"
#include "cf/log_sinks.h"
#include "error.pb.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::run_in_child;
using tw_test::temp_dir_t;

// Any existing directory serves as run_dir and var_lib_dir: the holder only
// checks them, and nothing here creates a file.
void set_directories(vx::TarnwickConfig& c) {
    c.set_run_dir("/");
    c.set_var_lib_dir("/");
}

std::unique_ptr<vx::TarnwickConfig> stderr_config() {
    auto c = std::make_unique<vx::TarnwickConfig>();
    c->mutable_actual_log()->set_type(vx::Log::STDERR);
    set_directories(*c);
    return c;
}

// One line per accessor: "name=value".
std::string accessors(const tw_config_t& c) {
    std::ostringstream out;
    out << "debug_client_ipc=" << c.debug_client_ipc() << "\n"
        << "debug_scan=" << c.debug_scan() << "\n"
        << "debug_flow_scan=" << c.debug_flow_scan() << "\n"
        << "debug_proxy_scan=" << c.debug_proxy_scan() << "\n"
        << "debug_cache=" << c.debug_cache() << "\n"
        << "max_cache_size=" << c.max_cache_size() << "\n"
        << "rescan_interval=" << c.rescan_interval() << "\n"
        << "se_queue_size=" << c.se_queue_size() << "\n"
        << "use_cloud=" << c.use_cloud() << "\n";
    return out.str();
}

const char* const defaults =
    "debug_client_ipc=0\ndebug_scan=0\ndebug_flow_scan=0\ndebug_proxy_scan=0\ndebug_cache=0\n"
    "max_cache_size=0\nrescan_interval=0\nse_queue_size=0\nuse_cloud=0\n";

TEST(tw_config, accessors_read_the_current_configuration_or_the_defaults) {
    const auto r = run_in_child([] {
        tw_config_t c;
        std::cout << "empty\n" << accessors(c) << "has_config=" << c.has_config() << "\n";

        auto full = stderr_config();
        full->set_debug_client_ipc(true);
        full->set_debug_scan(true);
        full->set_debug_flow_scan(true);
        full->set_debug_proxy_scan(true);
        full->set_debug_cache(true);
        full->set_max_cache_size(4000000);
        full->set_rescan_interval(2500);
        full->set_se_queue_size(16);
        full->set_use_cloud(true);
        c.apply(std::move(full));
        std::cout << "full\n" << accessors(c) << "has_config=" << c.has_config() << "\n";

        // A new configuration replaces the previous one whole.
        c.apply(stderr_config());
        std::cout << "replaced\n" << accessors(c);
        std::cout.flush();
    });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string("empty\n") + defaults + "has_config=0\n" +
                  "full\n"
                  "debug_client_ipc=1\ndebug_scan=1\ndebug_flow_scan=1\ndebug_proxy_scan=1\n"
                  "debug_cache=1\nmax_cache_size=4000000\nrescan_interval=2500\nse_queue_size=16\n"
                  "use_cloud=1\nhas_config=1\n" +
                  "replaced\n" + defaults,
              r.out);
}

TEST(tw_config, paths_are_derived_from_the_configured_directories) {
    temp_dir_t dir;
    const std::string run = dir / "run";
    const std::string var = dir / "var";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(var.c_str(), 0755), 0);
    struct case_t {
        std::string run_dir;
        std::string var_lib_dir;
    };
    const case_t cases[] = {{run, var}, {run + "/", var + "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("run_dir '" + c.run_dir + "', var_lib_dir '" + c.var_lib_dir + "'");
        const auto r = run_in_child([&] {
            tw_config_t config;
            auto m = stderr_config();
            m->set_run_dir(c.run_dir);
            m->set_var_lib_dir(c.var_lib_dir);
            config.apply(std::move(m));
            std::cout << tw_socket_dir_path(config).string() << "\n"
                      << tw_quarantine_db_path(config).string() << "\n"
                      << tw_threats_db_path(config).string() << "\n";
            std::cout.flush();
        });
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(run + "/.vorlo.tarnwick\n" + var + "/vorlo.quarantine\n" + var + "/vorlo.threats\n", r.out);
    }
    // Before any configuration the paths come from the empty defaults.
    tw_config_t empty;
    EXPECT_EQ(".vorlo.tarnwick", tw_socket_dir_path(empty).string());
    EXPECT_EQ("vorlo.quarantine", tw_quarantine_db_path(empty).string());
}

// run_dir and var_lib_dir name where the daemon creates its files. A value
// that is not an absolute path to an existing directory is refused with an
// Error line naming the setting, through the new sink, and status 102 (as
// main does with a thrown vx::ErrorCode); the configuration stays held.
TEST(tw_config, directory_settings_must_be_absolute_paths_of_existing_directories) {
    temp_dir_t dir;
    tw_test::write_file(dir / "file", "x");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
    struct case_t {
        const char* name;
        std::string value;
        const char* fault;  // null: accepted
    };
    const case_t cases[] = {
        {"a directory", dir.path(), nullptr},
        {"a directory with a final slash", dir.path() + "/", nullptr},
        {"a symbolic link to a directory", dir / "link", nullptr},
        {"a NUL byte after an existing directory", dir.path() + std::string("\0junk", 5), "a NUL byte in the path"},
        {"empty", "", "not an absolute path"},
        {"relative", "run", "not an absolute path"},
        {"a file", dir / "file", "not a directory"},
        {"missing", dir / "missing", "No such file or directory"},
    };
    for (const std::string setting : {"run_dir", "var_lib_dir"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(setting + ": " + c.name);
            const auto r = run_in_child([&] {
                tw_config_t config;
                auto m = stderr_config();
                if (setting == "run_dir")
                    m->set_run_dir(c.value);
                else
                    m->set_var_lib_dir(c.value);
                try {
                    config.apply(std::move(m));
                } catch (vx::ErrorCode code) {
                    std::cout << "held=" << config.has_config() << "\n";
                    std::cout.flush();
                    cf_exit(code);
                }
            });
            ASSERT_TRUE(r.exited);
            if (!c.fault) {
                EXPECT_EQ(0, r.status) << r.err;
                EXPECT_EQ("", r.err);
                continue;
            }
            EXPECT_EQ(102, r.status) << r.err;
            EXPECT_EQ("held=0\n", r.out) << "a refused configuration takes nothing with it";
            const std::string line = c.value.find('\0') != std::string::npos
                                         ? "Error: Bad " + setting + ": " + c.fault + "\n"
                                         : "Error: Bad " + setting + " \"" + c.value + "\": " + c.fault + "\n";
            EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("Exit with status 102")) << r.err;
        }
    }
}

// The level is set before the new sink is installed, so the lines buffered
// before the first configuration are filtered by the configured level; every
// configuration installs a sink of its own.
TEST(tw_config, level_is_applied_before_the_sink) {
    temp_dir_t dir;
    const std::string first = dir / "first.log";
    const std::string second = dir / "second.log";
    const auto r = run_in_child([&] {
        CF_LOG(CF_INFO, "early info");
        CF_LOG(CF_WARNING, "early warning");
        tw_config_t c;
        auto m = std::make_unique<vx::TarnwickConfig>();
        m->set_log_level(vx::LOG_LEVEL_WARNING);
        m->mutable_actual_log()->set_type(vx::Log::FILE);
        m->mutable_actual_log()->set_path(first);
        set_directories(*m);
        c.apply(std::move(m));
        std::cout << "level=" << cf_log_level.load() << "\n";
        CF_LOG(CF_INFO, "late info");
        CF_LOG(CF_ERROR, "late error");

        m = std::make_unique<vx::TarnwickConfig>();
        m->set_log_level(vx::LOG_LEVEL_DEBUG);
        m->mutable_actual_log()->set_type(vx::Log::FILE);
        m->mutable_actual_log()->set_path(second);
        set_directories(*m);
        c.apply(std::move(m));
        std::cout << "level=" << cf_log_level.load() << "\n";
        CF_LOG(CF_DEBUG, "after second");
        std::cout.flush();
    });
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("level=3\nlevel=0\n", r.out);
    const std::string one = tw_test::read_file(first);
    const std::string two = tw_test::read_file(second);
    EXPECT_EQ(std::string::npos, one.find("early info")) << one;
    EXPECT_NE(std::string::npos, one.find("Warning: early warning")) << one;
    EXPECT_EQ(std::string::npos, one.find("late info")) << one;
    EXPECT_NE(std::string::npos, one.find("Error: late error")) << one;
    EXPECT_LT(one.find("early warning"), one.find("late error"));
    EXPECT_EQ(std::string::npos, one.find("after second")) << one;
    EXPECT_NE(std::string::npos, two.find("Debug: after second")) << two;
}

// A log file that cannot be created: the reason is logged at Error through the
// sink in use, the configuration before it and its level come back (nothing of
// the refused one stays in force for the teardown), and the process ends with
// status 102 (as main does with a thrown vx::ErrorCode). Both for the first
// configuration and for a later one.
TEST(tw_config, log_file_in_a_missing_directory_ends_with_status_102) {
    temp_dir_t dir;
    const std::string path = dir / "missing/tarnwick.log";
    const std::string before_dir = dir / "before";
    const std::string refused_dir = dir / "refused";
    std::filesystem::create_directory(before_dir);
    std::filesystem::create_directory(refused_dir);
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first configuration" : "later configuration");
        const auto r = run_in_child([&] {
            tw_config_t c;
            if (!first) {
                auto before = stderr_config();
                before->set_log_level(vx::LOG_LEVEL_INFO);
                before->set_run_dir(before_dir);
                c.apply(std::move(before));
            }
            auto m = std::make_unique<vx::TarnwickConfig>();
            m->set_log_level(vx::LOG_LEVEL_ERROR);
            m->set_use_cloud(true);
            m->set_run_dir(refused_dir);
            m->set_var_lib_dir(refused_dir);
            m->mutable_actual_log()->set_type(vx::Log::FILE);
            m->mutable_actual_log()->set_path(path);
            try {
                c.apply(std::move(m));
            } catch (vx::ErrorCode code) {
                std::cout << "held=" << c.has_config() << " use_cloud=" << c.use_cloud()
                          << " run_dir=" << c.message().run_dir() << " level=" << cf_log_level.load() << "\n";
                std::cout.flush();
                CF_LOG(CF_INFO, "at the level before");
                cf_exit(code);
            }
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(102, r.status) << r.err;
        EXPECT_EQ(first ? "held=0 use_cloud=0 run_dir= level=0\n"
                        : "held=1 use_cloud=0 run_dir=" + before_dir + " level=1\n",
                  r.out);
        EXPECT_NE(std::string::npos, r.err.find("Error: Cannot create log")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
        // Without a sink the exit path's console takes Notice and above.
        EXPECT_EQ(!first, r.err.find("Info: at the level before") != std::string::npos) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Exit with status 102")) << r.err;
    }
}

// Syslog calls of a child, one line each on its standard output.
const cf_syslog_api_t syslog_reporter{
    [](const char* ident, int option, int facility) {
        std::printf("open %s %d %d\n", ident ? ident : "(none)", option, facility);
    },
    [](int priority, const char* text) { std::printf("write %d %s\n", priority, text); },
    [] { std::printf("close\n"); },
};

// Without actual_log the log goes where a default vx::Log points: the system
// log, facility DAEMON, no identity of its own.
TEST(tw_config, configuration_without_actual_log_installs_the_default_log) {
    const auto r = run_in_child([] {
        ::unsetenv("VORLO_ADD_LOG_PIPE");
        cf_set_syslog_api(syslog_reporter);
        CF_LOG(CF_INFO, "early info");
        CF_LOG(CF_NOTICE, "early notice");
        tw_config_t c;
        auto m = std::make_unique<vx::TarnwickConfig>();
        m->set_log_level(vx::LOG_LEVEL_NOTICE);
        set_directories(*m);
        c.apply(std::move(m));
        CF_LOG(CF_WARNING, "late");
        std::fflush(stdout);
        _exit(0);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("open (none) " + std::to_string(LOG_PID) + " " + std::to_string(LOG_DAEMON) + "\n" +
                  "write " + std::to_string(LOG_NOTICE) + " early notice\n" +
                  "write " + std::to_string(LOG_WARNING) + " late\n",
              r.out);
    EXPECT_EQ("", r.err);
}

// Counts how often it is formatted into a log line.
struct built_t {
    int* count;
};
std::ostream& operator<<(std::ostream& os, const built_t& b) {
    ++*b.count;
    return os;
}

// The configured level decides which lines are built at all, and which reach
// the sink; an absent level reads as the enum's first value, Debug.
TEST(tw_config, configured_level_decides_which_lines_are_built) {
    const struct {
        const char* name;
        int level;  // 0: log_level not set
        const char* reached;
    } cases[] = {
        {"debug", vx::LOG_LEVEL_DEBUG, "Debug: 0\nInfo: 1\nNotice: 2\nWarning: 3\nError: 4\n"},
        {"info", vx::LOG_LEVEL_INFO, "Info: 1\nNotice: 2\nWarning: 3\nError: 4\n"},
        {"notice", vx::LOG_LEVEL_NOTICE, "Notice: 2\nWarning: 3\nError: 4\n"},
        {"warning", vx::LOG_LEVEL_WARNING, "Warning: 3\nError: 4\n"},
        {"error", vx::LOG_LEVEL_ERROR, "Error: 4\n"},
        {"absent", 0, "Debug: 0\nInfo: 1\nNotice: 2\nWarning: 3\nError: 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_in_child([&] {
            auto m = stderr_config();
            if (c.level != 0) m->set_log_level(static_cast<vx::LogLevel>(c.level));
            tw_config_t config;
            config.apply(std::move(m));
            int built = 0;
            for (int level = CF_DEBUG; level <= CF_ERROR; ++level)
                CF_LOG(level, level << built_t{&built});
            std::cout << "built " << built << "\n";
            std::cout.flush();
            _exit(0);
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.reached, r.err);
        int lines = 0;
        for (const char* p = c.reached; *p; ++p) lines += *p == '\n';
        EXPECT_EQ("built " + std::to_string(lines) + "\n", r.out);
    }
}

}  // namespace
