// What a verdict pipeline and its owners use beyond themselves: the runtime
// (the loop, the configuration, the staging directory the engine's copies go
// to, the shutdown and information signals), the result cache, the lock
// registry that keeps two names of one file from the engine together, the
// statistics collector, the hash worker, the two clouds and the ledger of
// each uid's requests at the engine. One set of
// references for the scan queue, the pipeline, the file scanner, flows and
// proxies (and the scan registry that makes file scanners); whoever builds the
// services (the daemon's wiring, a test) hands it over, and every service it
// names must outlive whatever holds it.
#pragma once

class tw_cache_t;
class tw_engine_slots_t;
class tw_gridd_t;
class tw_hash_worker_t;
class tw_lock_registry_t;
class tw_nimbusd_t;
class tw_runtime_t;
class tw_stat_collector_t;

struct tw_verdict_services_t {
    tw_runtime_t& runtime;
    tw_cache_t& cache;
    tw_lock_registry_t& lock_registry;
    tw_stat_collector_t& stats;
    tw_hash_worker_t& hash_worker;
    tw_nimbusd_t& nimbusd;
    tw_gridd_t& gridd;
    tw_engine_slots_t& engine_slots;
};
