/*
 * Chooses the operation for a detected file: the type of the worst virus in its report selects one
 * configured action, threat_op turns that into an operation, and the result is softened when the
 * report is for an archive or mailbox. No state is kept between calls.
 */
#include "scan/internal/flow_action.h"

#include "scan/report_text.h"

namespace {

// on_incurable counts only with a cure: quarantine or delete there gives a combined operation,
// anything else a plain cure. Actions without a case here give ignore.
vx::ThreatOp threat_op(vx::FileAction action, vx::FileAction on_incurable) {
    switch (action) {
        case vx::FILE_ACTION_CURE:
            if (on_incurable == vx::FILE_ACTION_QUARANTINE) return vx::THREAT_OP_CURE_OR_QUARANTINE;
            if (on_incurable == vx::FILE_ACTION_DELETE) return vx::THREAT_OP_CURE_OR_DELETE;
            return vx::THREAT_OP_CURE;
        case vx::FILE_ACTION_QUARANTINE: return vx::THREAT_OP_QUARANTINE;
        case vx::FILE_ACTION_DELETE: return vx::THREAT_OP_DELETE;
        case vx::FILE_ACTION_REPORT: return vx::THREAT_OP_REPORT;
        default: return vx::THREAT_OP_IGNORE;
    }
}

}  // namespace

vx::ThreatOp tw_flow_threat_op(const tw::ActionSet& actions, const vx::ScanReport& report) {
    const vx::Virus* worst = tw_report_worst_virus(report);
    vx::FileAction action = vx::FILE_ACTION_IGNORE;
    // With report here threat_op yields a plain cure, so types that do not read on_incurable never
    // get a combined operation.
    vx::FileAction on_incurable = vx::FILE_ACTION_REPORT;
    switch (worst ? worst->type() : vx::VirusType{}) {
        case vx::SE_KNOWN_VIRUS:
        case vx::SE_VIRUS_VARIANT:
            action = actions.on_known_virus();
            on_incurable = actions.on_incurable();
            break;
        case vx::SE_UNKNOWN_VIRUS: action = actions.on_suspicious(); break;
        case vx::SE_ADWARE: action = actions.on_adware(); break;
        case vx::SE_DIALER: action = actions.on_dialers(); break;
        case vx::SE_JOKE: action = actions.on_jokes(); break;
        case vx::SE_RISKWARE: action = actions.on_riskware(); break;
        case vx::SE_HACKTOOL: action = actions.on_hacktools(); break;
        default: break;
    }
    vx::ThreatOp op = threat_op(action, on_incurable);
    // An archive or a mailbox cannot be cured as a whole.
    if (tw_report_is_archive(report) || tw_report_is_mail(report)) {
        if (op == vx::THREAT_OP_CURE) op = vx::THREAT_OP_REPORT;
        // A cure just turned into report does not match here and stays report. Cure-or-delete
        // becomes quarantine, so deletion is never chosen for a whole archive or mailbox.
        if (op == vx::THREAT_OP_CURE_OR_QUARANTINE || op == vx::THREAT_OP_CURE_OR_DELETE ||
            op == vx::THREAT_OP_DELETE)
            op = vx::THREAT_OP_QUARANTINE;
    }
    return op;
}
