/*
 * Turns a peer's calls into calls on the shared threats service: a connection registers its peer
 * when it is made, keeps the handle the service returns, and passes that handle along with each
 * later call. Every public call is first written to the log at debug level, so the log shows what
 * a peer asked even when the service then throws. Results come back through the weakly held
 * delegate, apart from the few calls that return a value directly. Destroying a connection takes
 * the handle back from the service, which the connection keeps alive until then.
 */
#include "threats/threats_connection.h"

#include <utility>

#include "cf/log.h"
#include "core/file.h"
#include "core/file_key.h"
#include "threats/internal/threats_service.h"

// These destructors are the first virtual functions of their classes that are neither pure nor
// inline, so defining them here gives the vtables one home instead of a copy in each includer.
tw_threats_connection_t::delegate_t::~delegate_t() = default;
tw_threats_connection_t::~tw_threats_connection_t() = default;
tw_threats_connection_vmon_t::delegate_t::~delegate_t() = default;
tw_threats_connection_vmon_t::~tw_threats_connection_vmon_t() = default;

namespace tw_threats {

namespace {

// Protobuf's descriptor returns null for a number it has no name for, so an undeclared value is
// logged as its decimal number instead of dereferencing null.
std::string op_name(vx::ThreatOp op) {
    const auto* value = vx::ThreatOp_descriptor()->FindValueByNumber(op);
    return value ? value->name() : std::to_string(static_cast<int>(op));
}

// Same fallback as op_name. A peer may send an application number the enum lacks: 999 is logged as
// "origin=999".
std::string origin_name(vx::Application origin) {
    const auto* value = vx::Application_descriptor()->FindValueByNumber(origin);
    return value ? value->name() : std::to_string(static_cast<int>(origin));
}

// Holds the service strongly but the peer weakly, through the service's client state, so an open
// connection never keeps its own session alive.
class connection_t : public tw_threats_connection_t {
public:
    // The initializer of client_ must go through the member service_, because the parameter of the
    // same name has been moved from by then. That works only while service_ is declared before
    // client_. The "created" line is written after the service has accepted the client.
    connection_t(std::shared_ptr<service_t> service, std::weak_ptr<tw_threats_connection_t::delegate_t> delegate,
                 std::uint32_t turn_uid)
        : service_(std::move(service)), client_(service_->add_client(std::move(delegate), turn_uid)) {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": created");
    }
    // The service is still held while this body runs, so remove_client can't reach a destroyed
    // service even when this connection was its last owner.
    ~connection_t() override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": destroyed");
        service_->remove_client(client_);
    }

    void subscribe_to_threats() override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": subscribe_to_threats");
        service_->subscribe_to_threats(client_);
    }
    void unsubscribe_from_threats() override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": unsubscribe_from_threats");
        service_->unsubscribe_from_threats(client_);
    }
    void my_threat_notification(std::int64_t history_id) override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": my_threat_notification: history_id=" << history_id);
        service_->my_threat_notification(client_, history_id);
    }
    // Two lines are logged: the request before the call and the new id after it. The second
    // carries no connection address, so it is tied to its request by following it.
    std::int64_t register_threat(const vx::ScanReport& report, std::uint64_t dev, std::uint64_t ino,
                                 std::optional<std::uint32_t> task_id) override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": register_threat: " << tw_quoted_path(report.object())
                                               << " dev=" << dev << " ino=" << ino
                                               << (task_id ? " task_id=" + std::to_string(*task_id) : ""));
        const std::int64_t id = service_->register_threat(client_, report, tw_file_key_t(dev, ino), task_id);
        CF_LOG(CF_DEBUG, "Threats: register_threat: threat_id=" << id);
        return id;
    }
    // The token is secret, so the log says only that one was given. The uid logged is the one the
    // principal acts as: for a user raised by a token it reads 0, while the principal's text still
    // names the socket's uid. Both the pid the client declared and the principal are passed on.
    void op_request(std::uint32_t serial, std::int64_t threat_id, vx::ThreatOp op, vx::Application origin,
                    std::int32_t pid, const std::string& token, bool shell_trace,
                    const tw_principal_t& principal) override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": op_request: serial=" << serial << " threat_id="
                                               << threat_id << " op=" << op_name(op) << " origin="
                                               << origin_name(origin) << " pid=" << pid
                                               << (token.empty() ? "" : " +token") << " shell_trace="
                                               << (shell_trace ? 1 : 0) << " uid=" << principal.uid() << " ("
                                               << principal.to_string() << ")");
        service_->op_request(client_, serial, threat_id, op, origin, pid, token, shell_trace, principal);
    }
    void sync_request(std::uint32_t serial, std::int64_t threat_id, vx::Application origin, std::int32_t pid,
                      const tw_credentials_ptr& user) override {
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": sync_request: serial=" << serial << " threat_id="
                                               << threat_id << " origin=" << origin_name(origin) << " pid=" << pid);
        service_->sync_request(client_, serial, threat_id, origin, pid, user);
    }
    // The principal is split here: the service gets the uid acted as and the credentials
    // separately, and the two can differ when a token raised the user. Digests are raw bytes, so
    // the log notes just which ones were supplied.
    void neutralize(vx::ThreatOp op, const vx::ScanReport& report, std::uint64_t dev, std::uint64_t ino,
                    vx::Application origin, std::int32_t pid, const tw_principal_t& principal,
                    const tw_hash_set_t& hashes) override {
        const std::uint32_t uid = principal.uid();
        CF_LOG(CF_DEBUG, "Threats connection " << this << ": neutralize: " << tw_quoted_path(report.object())
                                               << " op=" << op_name(op) << " dev=" << dev << " ino=" << ino
                                               << " origin=" << origin_name(origin) << " pid=" << pid
                                               << " uid=" << uid << (hashes.sha1.empty() ? "" : " +sha1")
                                               << (hashes.sha256.empty() ? "" : " +sha256"));
        service_->neutralize(client_, op, report, tw_file_key_t(dev, ino), origin, pid, uid, principal.credentials(),
                             hashes);
    }

private:
    // Must stay declared ahead of client_, whose initializer calls through it.
    std::shared_ptr<service_t> service_;
    std::shared_ptr<client_state_t> client_;
};

class connection_vmon_t : public tw_threats_connection_vmon_t {
public:
    // Registration happens in the body, after the log line, so "created" comes before anything
    // add_vmon logs or tells the delegate.
    connection_vmon_t(std::shared_ptr<service_t> service,
                      std::weak_ptr<tw_threats_connection_vmon_t::delegate_t> delegate)
        : service_(std::move(service)) {
        CF_LOG(CF_DEBUG, "Threats VMON connection " << this << ": created");
        vmon_ = service_->add_vmon(std::move(delegate));
    }
    // A connection that a newer vmon link has replaced also passes through here, so the service
    // has to tell by the handle whether it is still the current one.
    ~connection_vmon_t() override {
        CF_LOG(CF_DEBUG, "Threats VMON connection " << this << ": destroyed");
        service_->remove_vmon(vmon_);
    }

    void my_threat_notification(std::int64_t history_id) override {
        CF_LOG(CF_DEBUG, "Threats VMON connection " << this << ": my_threat_notification: history_id=" << history_id);
        service_->vmon_notification(vmon_, history_id);
    }
    // The service's verdict goes back to the link unchanged: false means the serial matched no
    // waiting operation. The applied operation is logged only when vmon named one, whereas the
    // error text is always written, for success too.
    bool threat_op_response(const boost::system::error_code& error, std::uint32_t serial,
                            std::optional<vx::ThreatOp> op_applied) override {
        CF_LOG(CF_DEBUG, "Threats VMON connection " << this << ": threat_op_response: serial=" << serial
                                                    << (op_applied ? " op=" + op_name(*op_applied) : "") << " "
                                                    << error.message());
        return service_->vmon_op_response(vmon_, error, serial, op_applied);
    }
    void ipc_error(const boost::system::error_code& error) override {
        CF_LOG(CF_DEBUG, "Threats VMON connection " << this << ": ipc_error: " << error.message());
        service_->vmon_ipc_error(vmon_, error);
    }

private:
    std::shared_ptr<service_t> service_;
    std::shared_ptr<vmon_client_state_t> vmon_;
};

}  // namespace

// The concrete classes are private to this translation unit, so callers hold them through the
// abstract interface. Copying the shared pointer is what makes the connection a co-owner of the
// service.
std::unique_ptr<tw_threats_connection_t> make_connection(
    const std::shared_ptr<service_t>& service, const std::weak_ptr<tw_threats_connection_t::delegate_t>& delegate,
    std::uint32_t turn_uid) {
    return std::make_unique<connection_t>(service, delegate, turn_uid);
}

std::unique_ptr<tw_threats_connection_vmon_t> make_vmon_connection(
    const std::shared_ptr<service_t>& service,
    const std::weak_ptr<tw_threats_connection_vmon_t::delegate_t>& delegate) {
    return std::make_unique<connection_vmon_t>(service, delegate);
}

}  // namespace tw_threats
