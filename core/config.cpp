#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_sinks.h"
#include "error.pb.h"

namespace {

// Why `value` cannot serve as a directory the daemon creates files in; empty
// when it can.
std::string directory_fault(const std::string& value) {
    if (value.find('\0') != std::string::npos) return "a NUL byte in the path";
    if (value.empty() || value.front() != '/') return "not an absolute path";
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0)
        return cf_errno_code(errno).message();
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    return {};
}

void check_directory(const char* setting, const std::string& value) {
    const std::string fault = directory_fault(value);
    if (fault.empty()) return;
    // A path with a NUL byte is not written out: the log line would end there.
    if (value.find('\0') != std::string::npos)
        CF_LOG(CF_ERROR, "Bad " << setting << ": " << fault);
    else
        CF_LOG(CF_ERROR, "Bad " << setting << " " << boost::filesystem::path(value) << ": " << fault);
    throw vx::EC_BAD_CONFIG;
}

}  // namespace

tw_config_t::tw_config_t() = default;
tw_config_t::~tw_config_t() = default;

const vx::TarnwickConfig& tw_config_t::message() const {
    return config_ ? *config_ : vx::TarnwickConfig::default_instance();
}

void tw_config_t::apply(std::unique_ptr<vx::TarnwickConfig> config) {
    if (!config) throw std::invalid_argument("tw_config_t::apply: no configuration");
    // The directories first: checking them changes nothing, so a refusal
    // leaves the running configuration, level and sink as they were and is
    // logged through that sink.
    check_directory("run_dir", config->run_dir());
    check_directory("var_lib_dir", config->var_lib_dir());
    // The new message and level are in force while the sink is built, so the
    // factory's own lines and the replayed early lines are filtered by the new
    // level. A refused configuration takes nothing with it: the previous one
    // and its level come back, so that the teardown that follows acts on what
    // the daemon set up under them, and the exit line is logged as before.
    std::unique_ptr<vx::TarnwickConfig> previous = std::exchange(config_, std::move(config));
    const int previous_level = cf_log_level.exchange(cf_log_level_from_config(config_->log_level()));
    try {
        const vx::Log& settings =
            config_->has_actual_log() ? config_->actual_log() : vx::Log::default_instance();
        cf_log_install(cf_make_log(settings));
    } catch (const std::exception& e) {
        config_ = std::move(previous);
        cf_log_level.store(previous_level);
        CF_LOG(CF_ERROR, cf_exception_text(e));
        throw vx::EC_BAD_CONFIG;
    }
}

namespace {

boost::filesystem::path in_dir(const std::string& dir, const char* name) {
    return boost::filesystem::path(dir) / name;
}

}  // namespace

boost::filesystem::path tw_socket_dir_path(const tw_config_t& config) {
    return in_dir(config.message().run_dir(), ".vorlo.tarnwick");
}

boost::filesystem::path tw_quarantine_db_path(const tw_config_t& config) {
    return in_dir(config.message().var_lib_dir(), "vorlo.quarantine");
}

boost::filesystem::path tw_threats_db_path(const tw_config_t& config) {
    return in_dir(config.message().var_lib_dir(), "vorlo.threats");
}

boost::filesystem::path tw_staging_dir_path(const std::string& var_lib_dir) {
    return in_dir(var_lib_dir, "vorlo.staging");
}

boost::filesystem::path tw_staging_dir_path(const tw_config_t& config) {
    return tw_staging_dir_path(config.message().var_lib_dir());
}
