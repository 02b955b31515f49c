/*
 * Forwards token questions to the hubd link.
 */
#include "core/token_checker.h"

#include <cassert>
#include <utility>

#include "core/hubd_tie.h"

// `slot_` is a reference, so a link set after construction is seen here.
void tw_hubd_tokens_t::check_token(const std::string& token, token_callback_t callback) {
    assert(slot_ && "asked before the hubd link was built");
    slot_->check_token(token, std::move(callback));
}
