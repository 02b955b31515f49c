// Where the sibling daemons listen, as hubd answers it: what a service asks
// before it connects to the scan engine, nimbusd or gridd. A service takes
// this, not the hubd link, so a test can answer with a path of its own.
//
// I/O thread only; each callback runs there, once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "gridd_channel.pb.h"

class tw_hubd_tie_t;

class tw_peer_paths_t {
public:
    // Error code 0 (success) and the path, or a "vx.Error" code and an empty path.
    using path_callback_t = std::function<void(const boost::system::error_code&, const std::string&)>;

    virtual void get_se(path_callback_t callback) = 0;
    virtual void get_nimbusd(path_callback_t callback) = 0;
    virtual void get_gridd(vx::GridChannel channel, path_callback_t callback) = 0;

protected:
    ~tw_peer_paths_t() = default;
};

// The answers of the hubd link held in `slot`, looked up at each question:
// the services that ask are built before the link, which exists by the time
// the loop runs and outlives them.
class tw_hubd_paths_t final : public tw_peer_paths_t {
public:
    explicit tw_hubd_paths_t(const std::shared_ptr<tw_hubd_tie_t>& slot) : slot_(slot) {}

    void get_se(path_callback_t callback) override;
    void get_nimbusd(path_callback_t callback) override;
    void get_gridd(vx::GridChannel channel, path_callback_t callback) override;

private:
    const std::shared_ptr<tw_hubd_tie_t>& slot_;
};
