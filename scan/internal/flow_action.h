// The operation a flow asks for on a detected file: the option set's action
// for the class of the report's worst threat (with the action on incurable
// files for known viruses and variants), an archive or mailbox root
// downgraded (it cannot be cured as a whole; a container keeps its
// operation). A pure function; safe on any thread.
#pragma once

#include "action.pb.h"
#include "scan_report.pb.h"
#include "tarnwick_client_ipc.pb.h"

vx::ThreatOp tw_flow_threat_op(const tw::ActionSet& actions, const vx::ScanReport& report);
