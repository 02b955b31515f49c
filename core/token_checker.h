// hubd's word on a client's token: what a client session asks instead of the
// hubd link, so a session is built without it and a test can answer with a
// passport of its own.
//
// I/O thread only; each callback runs there, once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

#include "hubd_tarnwick_ipc.pb.h"

class tw_hubd_tie_t;

// hubd's word on a client's token: the passport of the one it was issued to,
// or hubd's refusal.
struct tw_token_answer_t {
    // Set when hubd accepted the token.
    std::optional<vx::TokenPassport> passport;
    // hubd's error when it refused the token (then no passport).
    boost::system::error_code refusal;
};

class tw_token_checker_t {
public:
    // Receives hubd's answer on a token.
    using token_callback_t = std::function<void(const tw_token_answer_t&)>;

    virtual void check_token(const std::string& token, token_callback_t callback) = 0;

protected:
    ~tw_token_checker_t() = default;
};

// The answers of the hubd link held in `slot`, looked up at each question:
// the sessions' server is built before the link, which exists by the time
// the loop runs and outlives every session.
class tw_hubd_tokens_t final : public tw_token_checker_t {
public:
    explicit tw_hubd_tokens_t(const std::shared_ptr<tw_hubd_tie_t>& slot) : slot_(slot) {}

    void check_token(const std::string& token, token_callback_t callback) override;

private:
    const std::shared_ptr<tw_hubd_tie_t>& slot_;
};
