#include "scan/hash_worker.h"

tw_hash_worker_t::tw_hash_worker_t(tw_inventory_t& inventory) : io_(inventory.io_context()) {}

tw_hash_worker_t::~tw_hash_worker_t() {
    if (thread_.joinable()) {
        thread_.interrupt();
        thread_.join();
    }
}
