/*
 * Applies new configurations, keeps the staging directory in step with them and raises the signals
 * that announce changes. The mutex guards only the directory pointer, which threads other than the
 * I/O thread fetch through staging_dir().
 */
#include "core/runtime.h"

#include <utility>

#include "cf/log.h"
#include "core/staging_dir.h"

tw_runtime_t::tw_runtime_t() : config_(std::make_unique<tw_config_t>()) {}

tw_runtime_t::~tw_runtime_t() = default;

void tw_runtime_t::set_config(std::unique_ptr<vx::TarnwickConfig> config) {
    config_->apply(std::move(config));
    const boost::filesystem::path staging = tw_staging_dir_path(*config_);
    const std::shared_ptr<tw_staging_dir_t> current = staging_dir();
    if (!current || current->path() != staging) {
        boost::system::error_code ec;
        std::shared_ptr<tw_staging_dir_t> opened = tw_staging_dir_t::open(staging, ec);
        if (opened) {
            opened->remove_leftovers();
        } else {
            CF_LOG(CF_WARNING, "Cannot open staging directory " << staging << ": " << ec.message());
        }
        // Opening and cleanup run before the lock is taken, so readers wait only for the pointer
        // swap. A failed open stores null, which makes the next configuration try again even when
        // the path is unchanged.
        const std::lock_guard<std::mutex> lock(staging_mutex_);
        staging_dir_ = std::move(opened);
    }
    config_signal(*config_);
}

std::shared_ptr<tw_staging_dir_t> tw_runtime_t::staging_dir() const {
    const std::lock_guard<std::mutex> lock(staging_mutex_);
    return staging_dir_;
}

void tw_runtime_t::set_core_fingerprint(const std::string& value) {
    if (value == core_fingerprint_) return;
    core_fingerprint_ = value;
    fingerprint_signal(core_fingerprint_);
}
