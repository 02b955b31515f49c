#include "scan/nimbusd.h"

#include <boost/asio/post.hpp>

#include "cf/thread_check.h"
#include "core/config.h"

namespace {

// nimbusd names a digest by its upper-case hex text.
std::string upper_hex(const std::string& raw) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(raw.size() * 2);
    for (const unsigned char byte : raw) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

}  // namespace

tw_nimbusd_t::tw_nimbusd_t(tw_inventory_t& inventory) : inventory_(inventory), timer_(inventory.io_context()) {
    config_connection_ = inventory.config_signal.connect([this](const tw_config_t& c) { on_config(c); });
}

tw_nimbusd_t::~tw_nimbusd_t() = default;

bool tw_nimbusd_t::is_available() const { return inventory_.config().use_cloud() && error_ == vx::EC_OK; }

void tw_nimbusd_t::on_config(const tw_config_t& config) {
    if (config.use_cloud()) return;  // nothing happens until the next request
    link_.reset();
    error_ = vx::EC_OK;
}

void tw_nimbusd_t::check_file(const std::string& sha1, const std::string& path, std::uint32_t size,
                              const std::string& source_url) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_available()) {
        boost::asio::post(inventory_.io_context(), [this, sha1] { unknown_signal(sha1); });
        return;
    }
    nb::File file;
    file.set_sha1(upper_hex(sha1));
    file.set_path(path);
    file.set_size(size);
    if (!source_url.empty()) file.set_source_url(source_url);
    pending_checks_.push_back(std::move(file));
}

void tw_nimbusd_t::detect(vx::Application origin, const vx::Virus& virus, const std::string& sha1,
                          const std::string& path, std::uint32_t size, const std::string& source_url) {
    CF_ASSERT_IO_THREAD(inventory_.io_context());
    if (!is_available()) return;
    nb::Detect message;
    message.set_origin(origin);
    *message.mutable_virus() = virus;
    message.set_sha1(upper_hex(sha1));
    message.set_path(path);
    message.set_size(size);
    if (!source_url.empty()) message.set_source_url(source_url);
    pending_detects_.push_back(std::move(message));
}
