#include "quarantine/quarantine.h"

#include "core/quarantine_name.h"

tw_quarantine_t::tw_quarantine_t(tw_inventory_t& inventory)
    : inventory_(inventory), queue_(tw_task_queue_t::create(inventory.io_context())) {}

tw_quarantine_t::~tw_quarantine_t() { queue_->stop(); }

bool tw_quarantine_t::is_quarantine_file(const std::string& path) { return tw_is_quarantine_file(path); }
