// What the daemon's client sessions and vmon links use, handed to the socket
// server that makes them (session/server.h), which hands each session and
// link its part, and each session's channels theirs: the runtime (the loop,
// the configuration, the worker for long client work), hubd's word on
// tokens, where the scan engine listens (for flows and proxies), the
// services a verdict pipeline runs on, the scan registry, the clients'
// operation handlers, and the two engines clients and vmon reach, which a
// test may leave out (null: the channels and links that need one answer
// without it, as they say).
//
// Whoever builds the services (the daemon's wiring, a test) fills it; every
// service it names must outlive the server and every session.
#pragma once

#include "scan/verdict_services.h"

class tw_op_handler_registry_t;
class tw_peer_paths_t;
class tw_quarantine_engine_t;
class tw_runtime_t;
class tw_scan_t;
class tw_threats_engine_t;
class tw_token_checker_t;

struct tw_session_services_t {
    tw_runtime_t& runtime;
    tw_token_checker_t& tokens;
    tw_peer_paths_t& peers;
    // On the same runtime.
    tw_verdict_services_t verdicts;
    tw_scan_t& scan;
    tw_op_handler_registry_t& op_handlers;
    tw_threats_engine_t* threats_engine = nullptr;
    tw_quarantine_engine_t* quarantine_engine = nullptr;
};
