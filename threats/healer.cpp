#include "threats/healer.h"

tw_healer_t::tw_healer_t(tw_inventory_t& inventory) : inventory_(inventory) {}

tw_healer_t::~tw_healer_t() = default;
