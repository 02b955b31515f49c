// tw-cli's commands, each a whole conversation with the daemon on its own
// session. Each returns the exit status (cli_status_t) and writes its results
// to `out`, one line each; a failure that ends the command throws cli_error_t
// (see cli_output.h) before the rest is written.
//
//   scan       subscribes to threats (for the database path) and to scan
//              information, starts the task, prints each threat and error
//              (and clean file with -v), syncs and acknowledges each threat
//              so that it is stored and the task can finish, then a summary.
//              SIGINT interrupts the task; the command waits for FINISHED.
//   proxy      one verdict per path through a proxy.
//   flow       paths from `in`, one per line, allow or deny per path.
//   threats    the database's threats (and, subscribed, every change).
//   threat op  one operation on a stored threat.
//   quarantine the quarantined files; restoring one by its UUID.
#pragma once

#include <istream>
#include <ostream>

#include "tools/tw_cli/cli_args.h"

int cli_scan(const cli_options_t& options, std::ostream& out, bool terminal);
int cli_proxy(const cli_options_t& options, std::ostream& out);
int cli_flow(const cli_options_t& options, std::istream& in, std::ostream& out);
int cli_threats_list(const cli_options_t& options, std::ostream& out);
int cli_threats_subscribe(const cli_options_t& options, std::ostream& out);
int cli_threat_op(const cli_options_t& options, std::ostream& out);
int cli_quarantine_list(const cli_options_t& options, std::ostream& out);
int cli_quarantine_restore(const cli_options_t& options, std::ostream& out);
