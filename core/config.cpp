#include "core/config.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_sinks.h"
#include "error.pb.h"

tw_config_t::tw_config_t() = default;
tw_config_t::~tw_config_t() = default;

const vx::TarnwickConfig& tw_config_t::message() const {
    return config_ ? *config_ : vx::TarnwickConfig::default_instance();
}

void tw_config_t::apply(std::unique_ptr<vx::TarnwickConfig> config) {
    if (!config) throw std::invalid_argument("tw_config_t::apply: no configuration");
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
