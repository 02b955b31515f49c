// The daemon's configuration: the vx::TarnwickConfig that hubd sends, held
// whole and replaced whole by each new one. Applying a configuration sets the
// log's minimum level and installs a new log sink at once; every other setting
// is read through the accessors when it is needed, so a new configuration
// takes effect at the reader's next read.
//
// Used on the I/O thread only. Until the first configuration arrives the
// accessors read the schema defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "tarnwick_config.pb.h"

class tw_config_t {
public:
    tw_config_t();
    ~tw_config_t();
    tw_config_t(const tw_config_t&) = delete;
    tw_config_t& operator=(const tw_config_t&) = delete;

    // Makes `config` (not null) the current configuration, destroying the
    // previous one; then sets the log level from log_level and builds and
    // installs the sink that actual_log describes (a default vx::Log when it is
    // absent). When the sink cannot be built or opened: puts the previous
    // configuration and level back, logs the reason at Error through the
    // previous sink and throws the vx::ErrorCode value EC_BAD_CONFIG.
    //
    // Before anything changes, checks run_dir and var_lib_dir, the
    // directories the daemon creates its files in: each must be an absolute
    // path without a NUL byte (the C calls would cut it there and act on
    // another path) that names an existing directory (symbolic links
    // followed). Otherwise logs at Error, through the sink in place, a line
    // that names the setting and throws EC_BAD_CONFIG, changing nothing.
    void apply(std::unique_ptr<vx::TarnwickConfig> config);

    // False until the first configuration has been applied.
    bool has_config() const { return config_ != nullptr; }
    // The current configuration, or the empty default before the first one.
    const vx::TarnwickConfig& message() const;

    bool debug_client_ipc() const { return message().debug_client_ipc(); }
    bool debug_scan() const { return message().debug_scan(); }
    bool debug_flow_scan() const { return message().debug_flow_scan(); }
    bool debug_proxy_scan() const { return message().debug_proxy_scan(); }
    bool debug_cache() const { return message().debug_cache(); }
    std::uint32_t max_cache_size() const { return message().max_cache_size(); }
    // Milliseconds.
    std::uint32_t rescan_interval() const { return message().rescan_interval(); }
    std::uint32_t se_queue_size() const { return message().se_queue_size(); }
    bool use_cloud() const { return message().use_cloud(); }

private:
    std::unique_ptr<vx::TarnwickConfig> config_;
};

// Directory of the daemon's listening sockets: run_dir/.vorlo.tarnwick.
boost::filesystem::path tw_socket_dir_path(const tw_config_t& config);
// Stem of the quarantine index files: var_lib_dir/vorlo.quarantine.
boost::filesystem::path tw_quarantine_db_path(const tw_config_t& config);
// Stem of the threats database files: var_lib_dir/vorlo.threats.
boost::filesystem::path tw_threats_db_path(const tw_config_t& config);
// The root-only directory of copies handed to the scan engine and of the
// cleaned copies it makes: var_lib_dir/vorlo.staging.
boost::filesystem::path tw_staging_dir_path(const std::string& var_lib_dir);
boost::filesystem::path tw_staging_dir_path(const tw_config_t& config);
