// The daemon's services: the one place that names and builds every one of
// them, in the inventory's order, with the hubd link on the descriptor that
// hubd handed over.
#pragma once

#include "core/inventory.h"

// A builder for tw_inventory_t that fills every slot. The hubd link wraps
// `hubd_fd`; a failure to use it throws boost::system::system_error.
tw_inventory_t::builder_t tw_daemon_services(int hubd_fd);
