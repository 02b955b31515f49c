/*
 * Ties the six channels of one client session together: they are wired to one another at
 * construction, two are opened, messages reach them through the shared table, and all six are
 * closed together. Opening, dispatching and closing assert the I/O thread.
 */
#include "session/internal/client_channel_set.h"

#include "cf/thread_check.h"

// threats_ is given scan_ and flow_, and both are given threats_, so whichever is built first
// holds a sibling not yet constructed and must not call it from its constructor.
tw_client_channel_set_t::tw_client_channel_set_t(const tw_session_services_t& services,
                                                 tw_client_session_t& session, tw_client_account_t* account)
    : io_(services.runtime.io_context()),
      threats_(services.runtime.io_context(), services.threats_engine, session, scan_, flow_),
      quarantine_(services.runtime.io_context(), services.quarantine_engine, session),
      proxy_(services.verdicts, services.peers, session, threats_),
      scan_(services.runtime.io_context(), services.scan, session, threats_),
      flow_(services.verdicts, services.peers, session, threats_),
      handlers_(services.runtime.io_context(), services.op_handlers, session),
      channels_{session, scan_, threats_, quarantine_, flow_, proxy_, handlers_} {
    scan_.tasks().set_account(account);
    proxy_.set_account(account);
    flow_.set_account(account);
}

void tw_client_channel_set_t::open() {
    CF_ASSERT_IO_THREAD(io_);
    threats_.open();
    quarantine_.open();
}

void tw_client_channel_set_t::dispatch(tw::ClientMessage& message) {
    CF_ASSERT_IO_THREAD(io_);
    tw_client_table().dispatch(channels_, message);
}

void tw_client_channel_set_t::close() {
    CF_ASSERT_IO_THREAD(io_);
    quarantine_.close();
    threats_.close();
    scan_.close();
    flow_.close();
    handlers_.close();
    proxy_.close();
}
