#include "scan/gridd.h"

tw_gridd_t::tw_gridd_t(tw_inventory_t& inventory) : inventory_(inventory), timer_(inventory.io_context()) {}

tw_gridd_t::~tw_gridd_t() = default;

void tw_gridd_t::ask(const std::string&) {
    if (!tw_gridd_enabled(inventory_.config())) return;
}

void tw_gridd_t::report_clean(const std::string&, const std::string&) {
    if (!tw_gridd_enabled(inventory_.config())) return;
}
