/*
 * Joins the rows of six channels into one constant table that serves all sessions; a message finds
 * its channel through the tw_client_channels_t passed with it, so the table holds no session
 * state.
 */
#include "session/internal/client_dispatch.h"

#include <utility>

#include "session/internal/flow_channel.h"
#include "session/internal/handlers_channel.h"
#include "session/internal/proxy_channel.h"
#include "session/internal/quarantine_channel.h"
#include "session/internal/scan_channel.h"
#include "session/internal/session_log.h"
#include "session/internal/threats_channel.h"

const tw_client_table_t& tw_client_table() {
    static const tw_client_table_t table = [] {
        tw_client_rows_t rows;
        // The elements of an initializer list are const, so each part is taken by value: rows can
        // be moved only out of that copy.
        for (tw_client_rows_t part : {tw_scan_channel_t::rows(), tw_threats_channel_t::rows(),
                                      tw_quarantine_channel_t::rows(), tw_flow_channel_t::rows(),
                                      tw_proxy_channel_t::rows(), tw_handlers_channel_t::rows()})
            for (tw_client_row_t& row : part) rows.push_back(std::move(row));
        return tw_client_table_t(
            std::move(rows), {vx::EC_UNEXPECTED_MESSAGE},
            [](tw_client_channels_t& c, const std::string& label) { TW_SESSION_DEBUG(c.session, "<-- " << label); });
    }();
    return table;
}
