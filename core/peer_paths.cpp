/*
 * Passes each question on to the link the slot holds when it is asked, moving the callback along.
 * In builds with assertions, a question asked before the link exists stops the program.
 */
#include "core/peer_paths.h"

#include <cassert>
#include <utility>

#include "core/hubd_tie.h"

void tw_hubd_paths_t::get_se(path_callback_t callback) {
    assert(slot_ && "asked before the hubd link was built");
    slot_->get_se(std::move(callback));
}

void tw_hubd_paths_t::get_nimbusd(path_callback_t callback) {
    assert(slot_ && "asked before the hubd link was built");
    slot_->get_nimbusd(std::move(callback));
}

void tw_hubd_paths_t::get_gridd(vx::GridChannel channel, path_callback_t callback) {
    assert(slot_ && "asked before the hubd link was built");
    slot_->get_gridd(channel, std::move(callback));
}
