/*
 * Keeps the state of connected clients and of vmon, and turns their requests into lookups,
 * operations, stored history and notifications. A threat found for a client is first held in
 * memory under a falling temporary id; it leaves that list when an operation or a synchronisation
 * takes it, and comes back if that fails. Subscribers hear of new history ids, and those who read
 * a copy of the database hear of them once the copy has caught up. Client and vmon calls must come
 * on the I/O thread. start() comes first and requests the database; a failed database is dropped
 * and requested again, while its subscribers are alarmed and have to subscribe anew.
 */
#include "threats/internal/threats_service.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"

namespace tw_threats {

namespace {

// Tells the client which operation was really applied. A request to cure or delete that ended in a
// deletion is answered as a delete. No event, or one without a matching operation, gives no value.
std::optional<vx::ThreatOp> op_of_event(std::optional<cf_event_t> event) {
    if (!event) return std::nullopt;
    switch (*event) {
    case cf_event_detection:
        return vx::THREAT_OP_REPORT;
    case cf_event_cure:
        return vx::THREAT_OP_CURE;
    case cf_event_quarantine:
        return vx::THREAT_OP_QUARANTINE;
    case cf_event_delete:
        return vx::THREAT_OP_DELETE;
    case cf_event_ignore:
        return vx::THREAT_OP_IGNORE;
    default:
        return std::nullopt;
    }
}

// What a temporary threat costs in memory while a client keeps it: its
// record with its status and report, their shared blocks and its list
// entry, 2,772 bytes measured with a report of one virus whose objects take
// 476 (session/budget_bench.cpp).
std::uint64_t temporary_threat_cost(const vx::ScanReport& report) { return 2304 + report.SpaceUsedLong(); }

// The outcome a finished operation answers: the newest event's.
error_code outcome_of(const tw_threat_t::event_t& event) {
    // A neutralized threat counts as success even if its event carries an error. Otherwise the
    // event's code decides, and EC_OK is turned into an empty error.
    if (event.neutralized || event.error.code() == vx::EC_OK) return {};
    return proto_code(event.error.code());
}

}  // namespace

service_t::service_t(boost::asio::io_context& io, std::shared_ptr<tw_threats_engine_t::delegate_t> delegate)
    : io_(io), delegate_(std::move(delegate)), store_(io, *this) {
    // Subscriptions and the database request wait for start(), because no shared owner exists
    // during construction and weak_from_this() would give an empty pointer here.
    neutralizer_.emplace(io, this);
}

service_t::~service_t() = default;

// Calls the client's delegate directly, without regard to what is held for the client. A client
// whose connection is gone, or a stopping service, gets nothing and the caller is not told. The
// locked pointer keeps the delegate alive during the call.
template <class F>
void service_t::answer(const std::shared_ptr<client_state_t>& client, const char* what, F&& fn) {
    const auto delegate = client->delegate.lock();
    if (!delegate || stopping_) return;
    contained(what, [&] { fn(*delegate); });
}

// Sends a message in order to a client that may read the copy. The ticket marks the state the copy
// must have reached first; 0 waits for no state, but the message still queues behind those already
// held. Clients that read the database itself are answered at once.
template <class F>
void service_t::deliver(const std::shared_ptr<client_state_t>& client, std::uint64_t ticket, const char* what,
                        F&& fn) {
    if (!reads_copy(*client)) return answer(client, what, std::forward<F>(fn));
    // Asked before send_or_hold(), which may add to the queue. Only the message that starts a
    // queue puts the client into holding_, so one client is not listed again for each message it
    // waits for.
    const bool first = client->held.empty();
    const bool held = client->held.send_or_hold(
        ticket, copy_->synced(),
        [weak_self = weak_from_this(), weak_client = std::weak_ptr<client_state_t>(client), what,
         fn = std::forward<F>(fn)]() mutable {
            const auto self = weak_self.lock();
            const auto client = weak_client.lock();
            if (self && client) self->answer(client, what, fn);
        });
    if (held && first) holding_.push_back(client);
}

// Asks for a ticket only if one of these clients reads the copy; otherwise 0 is returned and the
// copy is not made to work for nobody.
std::uint64_t service_t::copy_ticket(const std::list<std::shared_ptr<client_state_t>>& clients,
                                     std::int64_t history_id) {
    if (!copy_) return 0;
    return any_reads_copy(clients) ? ticket_for(history_id) : 0;
}

// A ticket for a state of the copy that includes the given history row. With row 100 committed
// under ticket 7, row 90 gets ticket 7 as well, while row 101 needs a new one. An id of 0 names no
// row and leads to a new ticket.
std::uint64_t service_t::ticket_for(std::int64_t history_id) {
    if (!copy_) return 0;
    // A history row committed before another holds a lower id: one writer
    // at a time assigns them.
    if (history_id > 0 && committed_.ticket != 0 && history_id <= committed_.history_id) return committed_.ticket;
    return copy_->ask();
}

// Remembers the newest committed row and its ticket for ticket_for(). Callbacks for an older or
// equal id change nothing, so the mark only moves up while one copy is in use.
void service_t::copy_committed(std::int64_t history_id, std::uint64_t ticket) {
    if (history_id <= committed_.history_id) return;
    // The store's own ticket, asked after the commit, while a subscriber
    // read the copy; one asked now when a subscriber came since.
    if (ticket == 0) ticket = copy_ticket(list_of(subscription_t::subscribed));
    // Without a ticket, because no subscriber reads the copy, the older mark stays. It is still
    // true for the rows it covers.
    if (ticket != 0) committed_ = {history_id, ticket};
}

bool service_t::any_reads_copy(const std::list<std::shared_ptr<client_state_t>>& clients) const {
    return std::any_of(clients.begin(), clients.end(), [this](const auto& client) { return reads_copy(*client); });
}

// Replaces the copy, or removes it when given null. The commit mark is reset with it, since a
// ticket means something only to the copy that issued it. The new copy is then told whether
// subscribers need it.
void service_t::set_copy(std::unique_ptr<tw_sqlite_copy_t> copy) {
    copy_ = std::move(copy);
    committed_ = {};
    tell_copy_wanted();
}

// The copy is wanted while a subscribed client reads it. This has to be repeated whenever the copy
// or the set of subscribers changes, as set_copy() and move_to_list() do.
void service_t::tell_copy_wanted() {
    if (!copy_) return;
    copy_->want(any_reads_copy(list_of(subscription_t::subscribed)));
}

const std::string& service_t::path_for(const client_state_t& client) const {
    return reads_copy(client) ? copy_->path() : database_path_;
}

// Sends what the copy has caught up with, or everything when all is set, as on a database failure
// when the copy will not advance any more. Clients that are gone, or whose release() reports true,
// leave the list.
void service_t::release_held(bool all) {
    const std::uint64_t synced = copy_ ? copy_->synced() : 0;
    std::erase_if(holding_, [&](const std::weak_ptr<client_state_t>& weak) {
        const auto client = weak.lock();
        return !client || client->held.release(synced, all);
    });
}

// Must run after the service has a shared owner. The settings subscription holds a weak pointer,
// so it does not keep the service alive, and a switch posted before shutdown checks stopping_ when
// it runs.
void service_t::start() {
    // Configurations are applied on the I/O thread; the posted switch also
    // serves one applied before the loop runs.
    settings_connection_ = delegate_->subscribe_to_settings([weak = weak_from_this(), &io = io_] {
        boost::asio::post(io, [weak] {
            const auto self = weak.lock();
            if (self && !self->stopping_) self->store_.set_trace(cf_log_enabled(CF_DEBUG));
        });
    });
    request_database();
}

// The owner may shut down from outside the loop (its destructor).
void service_t::shutdown() {
    if (stopping_) return;
    // Set before anything is taken down, so that callbacks already on their way see it and leave
    // the members below alone. A second call returns at the test above.
    stopping_ = true;
    // Work still waiting for a turn is dropped without being run, and its callers get no answer.
    gates_.clear();
    // The store was given the copy's writer, so it is stopped before the copy is removed.
    store_.stop();
    set_copy(nullptr);
    neutralizer_.reset();
    settings_connection_.disconnect();
    delegate_->shutdown();
    // The connection may still hold the vmon state, so letting go of the pointer is not enough:
    // the forwarded operations, which keep client states alive, are cleared here. They are not
    // answered.
    if (vmon_) vmon_->forwarded.clear();
    vmon_.reset();
}

// ---- database and subscriptions ----

void service_t::request_database() {
    // Asks the delegate for the database and connects the store, the copy, waiting subscribers and
    // vmon to it when it comes. The callback holds a weak pointer, so a pending request does not
    // keep the service alive.
    delegate_->async_get_database(
        [weak = weak_from_this()](const std::string& path, const std::shared_ptr<tw_threats_data_base_t>& db) {
            const auto self = weak.lock();
            if (!self || self->stopping_) return;
            self->database_path_ = path;
            // Users' sessions read a copy that this database's writes reach.
            self->set_copy(std::make_unique<tw_sqlite_copy_t>(
                self->io_, path, tw_threats_db_copy_plan(),
                [weak] {
                    const auto me = weak.lock();
                    if (me && !me->stopping_) me->release_held();
                },
                self->copy_budgets_));
            // The writer belongs to the copy just made, so the copy has to be in place before the
            // store starts to use the database.
            self->store_.use_database(db, self->copy_->writer());
            // Subscribers waiting since a failed database are answered by this one.
            const auto& waiting = self->list_of(subscription_t::waiting);
            // One question serves all who wait, asked in the turn of the first of them. If a
            // question is already under way, its answer will reach them.
            if (!waiting.empty() && !self->max_id_asked_) self->ask_max_history_id(waiting.front()->turn_uid);
            // vmon is given the path of the database itself, not of the copy. A vmon that connects
            // later gets it from add_vmon().
            if (self->vmon_) {
                if (const auto vmon = self->vmon_->delegate.lock()) {
                    contained("sync_threat_db", [&] { vmon->sync_threat_db(path); });
                }
            }
        });
}

// Ends everything tied to the failed database and requests a new one. Held messages are sent,
// subscribers alarmed, expected history ids given up, and only then is the database requested
// again.
void service_t::on_database_error(const error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    if (stopping_) return;
    // An answer to the question put to the failed database is no longer counted on. Left set, the
    // flag would keep the next subscriber that joins others from asking.
    max_id_asked_ = false;
    // What was held for the failed database's copy goes first, in order.
    release_held(true);
    set_copy(nullptr);
    for (const subscription_t from : {subscription_t::waiting, subscription_t::subscribed}) {
        // A copy, because move_to_list() takes clients out of the very list being walked.
        const auto waiting = list_of(from);
        for (const auto& client : waiting) {
            // Back to idle before the alarm, so a client that subscribes again from within it is
            // not moved out of the waiting list afterwards.
            move_to_list(client, subscription_t::idle);
            answer(client, "threats_alarm", [&](auto& d) { d.threats_alarm(error); });
        }
    }
    for (const auto& list : lists_) {
        const auto clients = list;
        for (const auto& client : clients) {
            // The notifications for these ids are given up, so their task entries must go as well,
            // or a task would stay unregistered for good. The ids are copied and cleared first,
            // because removing an entry may call the client.
            const auto expected = client->expected_history_ids;
            client->expected_history_ids.clear();
            for (const std::int64_t id : expected) remove_task_entry(client, client->task_index_b, id);
        }
    }
    // With an empty path add_vmon() does not hand out the failed database; vmon hears the path
    // when the request below is answered.
    database_path_.clear();
    request_database();
}

// Finds the newest history id, the point from which subscribers are notified. The flag marks the
// question as under way, so that clients subscribing meanwhile can share its answer.
void service_t::ask_max_history_id(std::uint32_t turn_uid) {
    max_id_asked_ = true;
    store_.async_get_max_history_id(turn_uid, [weak = weak_from_this()](const error_code& error, long id) {
        const auto self = weak.lock();
        if (!self || self->stopping_) return;
        self->max_id_asked_ = false;
        // The list is read when the answer comes, not when the question was put, so clients that
        // joined in between are served too. It is copied because the loop moves them out of it.
        const auto waiting = self->list_of(subscription_t::waiting);
        // One ticket serves the whole group. A client that reads the copy hears of its
        // subscription only when the copy has reached this state, so it can find the rows up to
        // the id it is told.
        const std::uint64_t ticket = error ? 0 : self->copy_ticket(waiting);
        for (const auto& client : waiting) {
            // A database another process keeps locked: the waiting clients
            // are alarmed as after a failure, and may subscribe again.
            if (error) {
                self->move_to_list(client, subscription_t::idle);
                self->deliver(client, 0, "threats_alarm", [error](auto& d) { d.threats_alarm(error); });
                continue;
            }
            self->move_to_list(client, subscription_t::subscribed);
            self->deliver(client, ticket, "threats_subscribed",
                          [path = self->path_for(*client), id](auto& d) { d.threats_subscribed(path, id); });
        }
    });
}

// Keeps a client's subscription value and its place in the lists in step. The value none means it
// is in no list, as before it is added and after it is removed. Moving to the list it is already
// in puts it at the end. The copy is told only when a client that reads it enters or leaves the
// subscribed list.
void service_t::move_to_list(const std::shared_ptr<client_state_t>& client, subscription_t to) {
    const subscription_t from = client->subscription;
    if (from != subscription_t::none) list_of(from).remove(client);
    client->subscription = to;
    if (to != subscription_t::none) list_of(to).push_back(client);
    if ((from == subscription_t::subscribed) != (to == subscription_t::subscribed) && reads_copy(*client))
        tell_copy_wanted();
}

// Returns the list itself, not a copy. A caller that moves clients while walking it has to copy it
// first.
std::list<std::shared_ptr<client_state_t>>& service_t::list_of(subscription_t s) {
    assert(s != subscription_t::none && "no list holds a client out of every list");
    return lists_[static_cast<std::size_t>(s)];
}

std::shared_ptr<client_state_t> service_t::add_client(std::weak_ptr<tw_threats_connection_t::delegate_t> delegate,
                                                      std::uint32_t turn_uid) {
    CF_ASSERT_IO_THREAD(io_);
    auto client = std::make_shared<client_state_t>();
    // The memory charge is tied to the budget the connection names. If the connection is already
    // gone, the charge is left as constructed.
    if (const auto peer = delegate.lock()) client->registered_charge = tw_budget_charge_t(peer->temporary_threats_budget());
    client->delegate = std::move(delegate);
    client->turn_uid = turn_uid;
    move_to_list(client, subscription_t::idle);
    return client;
}

// Cuts the client off from further messages. Operations under way may still hold its state and
// finish normally; answer() then finds no delegate and sends nothing.
void service_t::remove_client(const std::shared_ptr<client_state_t>& client) {
    CF_ASSERT_IO_THREAD(io_);
    move_to_list(client, subscription_t::none);
    client->delegate.reset();
    client->held.clear();
    // The charge goes back here, on this thread: the client's state may
    // outlive its connection in a store job, whose last reference can drop
    // on the store's thread, where no budget may be touched.
    client->registered_charge = tw_budget_charge_t();
}

// A client already waiting is left alone. One that is subscribed goes back to waiting and is told
// threats_subscribed again with a current id.
void service_t::subscribe_to_threats(const std::shared_ptr<client_state_t>& client) {
    CF_ASSERT_IO_THREAD(io_);
    if (stopping_ || client->subscription == subscription_t::waiting) return;
    // Taken before the move, after which the list would no longer be empty. A client that joins
    // others relies on the question already under way, if there is one.
    const bool first = list_of(subscription_t::waiting).empty();
    move_to_list(client, subscription_t::waiting);
    if (first || !max_id_asked_) ask_max_history_id(client->turn_uid);
}

void service_t::unsubscribe_from_threats(const std::shared_ptr<client_state_t>& client) {
    CF_ASSERT_IO_THREAD(io_);
    // The client left the subscribed list above, so no new notification is chosen for it.
    move_to_list(client, subscription_t::idle);
    // The end of the subscription comes after what was held for the client.
    deliver(client, 0, "threats_unsubscribed", [](auto& d) { d.threats_unsubscribed(); });
}

// Ids of 0 or below name no stored row, as when the limits kept a threat out of the history, and
// are not announced.
void service_t::notify_subscribers(std::int64_t history_id) {
    if (history_id <= 0) return;
    // A copy, so that a client which unsubscribes from within its notification does not disturb
    // the loops.
    const auto subscribers = list_of(subscription_t::subscribed);
    // Those who read the database first: asking the copy costs its thread a start.
    for (const auto& client : subscribers) {
        if (!reads_copy(*client))
            answer(client, "threats_notification", [&](auto& d) { d.threats_notification(history_id); });
    }
    // One ticket is taken for all who read the copy, and if the row is already covered by the last
    // commit, the copy is not asked again.
    const std::uint64_t ticket = copy_ticket(subscribers, history_id);
    for (const auto& client : subscribers) {
        if (reads_copy(*client))
            deliver(client, ticket, "threats_notification",
                    [history_id](auto& d) { d.threats_notification(history_id); });
    }
}

// The client confirms a history id it got from a synchronisation, and the other subscribers then
// hear of it. Ids it was not given, or has already confirmed, are logged and ignored.
void service_t::my_threat_notification(const std::shared_ptr<client_state_t>& client, std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(io_);
    const auto it = client->expected_history_ids.find(history_id);
    if (it == client->expected_history_ids.end()) {
        CF_LOG_LIMITED(CF_WARNING, client->turn_uid, "unexpected history id",
                       "Threats: Unexpected history_id received");
        return;
    }
    client->expected_history_ids.erase(it);
    notify_subscribers(history_id);
    // Releases the hold that the history id had on its task. If it was the last one, the client is
    // told that the task's threats are registered.
    remove_task_entry(client, client->task_index_b, history_id);
}

// ---- history growth ----

std::uint32_t charged_uid(std::uint32_t turn_uid, const tw_threat_t& threat) {
    // A turn of a user is charged to that user, whoever owns the file. With turn 0, the owner of
    // the file is charged: turn 0 and a file of uid 1000 give 1000. An unknown owner gives 0,
    // which kept_history() does not limit.
    if (turn_uid != 0) return turn_uid;
    return threat.stat().has_uid() ? threat.stat().uid() : 0;
}

// Decides how much of a threat's new history fits the limits of the charged uid. It returns the
// threat itself if everything fits, a shortened copy if part does, and null if nothing is left to
// store.
threat_ptr service_t::kept_history(std::uint32_t turn_uid, const threat_ptr& threat) {
    const std::uint32_t uid = charged_uid(turn_uid, *threat);
    if (uid == 0) return threat;
    int detections = 0;
    int others = 0;
    for (const tw_threat_t::event_t& event : threat->events) {
        // Events that already have a history id are stored and were counted then, so only new ones
        // count here.
        if (event.history_id != 0) continue;
        // A threat that was neutralized is kept whole, whatever the limits, and is not counted
        // against them.
        if (event.neutralized) return threat;
        ++(event.code == cf_event_detection ? detections : others);
    }
    // A stored threat is counted by its id, a new one by the device and inode of its file.
    // Repeated detections of one file thus fall on the same key, although each has a threat object
    // of its own: {42, 0, 0} for a stored threat, {0, 5, 100} for inode 100 on device 5.
    const bool stored = threat->threat_id > 0;
    const user_event_counts_t::threat_key_t key{stored ? threat->threat_id : 0, stored ? 0 : threat->stat().dev(),
                                                stored ? 0 : threat->stat().ino()};
    using kind_t = user_event_counts_t::kind_t;
    // The two kinds are counted apart, and a full count of one does not stop the other from being
    // counted. A kind with no new events adds nothing and counts as kept.
    const bool detections_kept = detections == 0 || counts_.add(uid, key, kind_t::detection, detections);
    const bool others_kept = others == 0 || counts_.add(uid, key, kind_t::unneutralizing, others);
    if (detections_kept && others_kept) return threat;
    // With no new detection, it was the other events that did not fit, so nothing new remains.
    if (detections == 0) return nullptr;
    // The cut is made on a copy, because the caller still judges the follow-up on the full list of
    // events.
    auto kept = std::make_shared<tw_threat_t>(*threat);
    if (!others_kept) {
        // Events already stored stay in the list, and so do new detections. With one new detection
        // and one failed cure over the limit, the detection alone goes to the store.
        std::erase_if(kept->events, [](const tw_threat_t::event_t& event) {
            return event.history_id == 0 && event.code != cf_event_detection;
        });
    }
    // The detection stays in the copy; the flag tells the store not to keep it as a repeated one.
    if (!detections_kept) kept->store_repeated_detection = false;
    return kept;
}

// ---- task bookkeeping ----

void service_t::add_task_entry(client_state_t& client, std::multimap<std::int64_t, std::uint32_t>& index,
                               std::int64_t id, std::uint32_t task_id) {
    // Index A holds temporary ids and index B history ids, but both count into the same
    // task_entries. A task is finished only when neither index has an entry for it.
    index.emplace(id, task_id);
    ++client.task_entries[task_id];
}

// Safe to repeat: an id without an entry, as for a threat of no task, changes nothing. When the
// last entry of a task goes, the client gets threat_registered. A task with two threats counts 2,
// then 1, and is reported at 0.
void service_t::remove_task_entry(const std::shared_ptr<client_state_t>& client,
                                  std::multimap<std::int64_t, std::uint32_t>& index, std::int64_t id) {
    const auto it = index.find(id);
    if (it == index.end()) return;
    const std::uint32_t task_id = it->second;
    index.erase(it);
    const auto entries = client->task_entries.find(task_id);
    if (entries == client->task_entries.end() || --entries->second > 0) return;
    client->task_entries.erase(entries);
    answer(client, "threat_registered", [&](auto& d) { d.threat_registered(task_id); });
}

// ---- registration and fetching ----

std::int64_t service_t::register_threat(const std::shared_ptr<client_state_t>& client, const vx::ScanReport& report,
                                        const tw_file_key_t& key, std::optional<std::uint32_t> task_id) {
    CF_ASSERT_IO_THREAD(io_);
    // Temporary ids count downwards, which keeps them apart from the positive ids of the history:
    // the sign tells async_get_threat() where to look.
    const std::int64_t id = client->next_temporary_id--;
    auto threat = std::make_shared<tw_threat_t>(id, std::time(nullptr), key, report);
    threat->task_id = task_id;
    // Added before the threat is kept, because keep_temporary() may drop it at once and must then
    // find the entry to remove. Otherwise the task would never be reported.
    if (task_id) add_task_entry(*client, client->task_index_a, id, *task_id);
    keep_temporary(client, threat);
    return id;
}

void service_t::keep_temporary(const std::shared_ptr<client_state_t>& client, const threat_ptr& threat) {
    // The user's memory budget is shared by its sessions: where it has no
    // room, this client's oldest go first, and with none left the new one is
    // not kept either (its id is unknown at once, as an evicted one's).
    while (!client->registered_charge.try_add(temporary_threat_cost(threat->report()))) {
        if (client->registered.empty()) {
            remove_task_entry(client, client->task_index_a, threat->threat_id);
            return;
        }
        drop_oldest_temporary(client);
    }
    // Two measures run side by side: this sum is the serialized size of the reports, held against
    // the limit per client, while the charge above is the estimated memory, held against the
    // user's budget.
    client->registered_bytes += threat->report().ByteSizeLong();
    // The byte limit below leaves at least one threat, so a single report larger than the limit is
    // still kept.
    client->registered.emplace(threat->threat_id, threat);
    // A client that neither syncs nor acts on what it is told keeps only the
    // newest; an older id is then unknown, as after an operation on it.
    while (client->registered.size() > tw_temporary_threats_per_client ||
           (client->registered_bytes > tw_temporary_threat_bytes_per_client && client->registered.size() > 1))
        drop_oldest_temporary(client);
}

void service_t::drop_oldest_temporary(const std::shared_ptr<client_state_t>& client) {
    // The pointer is kept because the entry is erased before its id is needed. The task entry goes
    // last, since removing it may call the client, which then sees the list already settled.
    const threat_ptr dropped = client->registered.begin()->second;
    forget_temporary(*client, client->registered.begin());
    remove_task_entry(client, client->task_index_a, dropped->threat_id);
}

// Takes a threat out of the list and gives back what keep_temporary() charged. Both amounts are
// worked out again from the report, so it must not change while the threat is registered. The
// minimum stops the unsigned sum from wrapping below 0.
service_t::registered_it service_t::forget_temporary(client_state_t& client, registered_it it) {
    const tw_threat_t& threat = *it->second;
    client.registered_bytes -= std::min(client.registered_bytes, threat.report().ByteSizeLong());
    client.registered_charge.give_back(temporary_threat_cost(threat.report()));
    return client.registered.erase(it);
}

// A positive id is read from the database, another is looked up among the client's temporary
// threats. Taking a temporary threat removes it from the list, so a second request for the same id
// gets EC_RECORD_NOT_FOUND while the first is at work. Whoever takes it must call reregister() if
// the operation fails.
void service_t::async_get_threat(const std::shared_ptr<client_state_t>& client, std::int64_t id, done_t done) {
    if (id > 0) {
        store_.async_select_threat(client->turn_uid, id, [self = shared_from_this(), done = std::move(done)](
                                           const error_code& error, const threat_ptr& threat) {
            if (self->stopping_) return;
            contained("async_select_threat", [&] {
                // The store may answer without an error and without a threat; for the caller that
                // is a missing record. So a callback without an error can rely on a threat being
                // there.
                if (!error && !threat) return done(proto_code(vx::EC_RECORD_NOT_FOUND), nullptr);
                done(error, error ? nullptr : threat);
            });
        });
        return;
    }
    const auto it = client->registered.find(id);
    threat_ptr threat;
    if (it != client->registered.end()) {
        threat = it->second;
        forget_temporary(*client, it);
    }
    // Posted, so the callback runs after this method has returned, for a found threat and for an
    // unknown id alike.
    post([done = std::move(done), threat] {
        contained("async_get_threat", [&] {
            if (!threat) return done(proto_code(vx::EC_RECORD_NOT_FOUND), nullptr);
            done({}, threat);
        });
    });
}

// Makes a threat available again under its old id after a failed attempt. Its events are cleared,
// so the next attempt starts with a new detection; anyone who still needs them must have copied
// the threat before. The task entry is not restored.
void service_t::reregister(const std::shared_ptr<client_state_t>& client, const threat_ptr& threat) {
    threat->events.clear();
    keep_temporary(client, threat);
}

// ---- operation requests ----

void service_t::answer_op(const std::shared_ptr<client_state_t>& client, std::uint32_t serial, error_code error,
                          std::optional<cf_event_t> event, vx::Application origin, std::int32_t pid,
                          const threat_ptr& threat) {
    // Only successful actions are counted; a refused or failed one carries an error here.
    if (event && !error) {
        contained("count_neutralization", [&] {
            delegate_->count_neutralization(static_cast<std::uint32_t>(origin), static_cast<std::uint32_t>(pid),
                                            *event);
        });
    }
    deliver(client, 0, "threats_op_response",
            [error, serial, op = op_of_event(event)](auto& d) { d.threats_op_response(error, serial, op); });
    // Without a threat, as when the lookup failed, there is no task entry to remove and nothing to
    // register again.
    if (!threat) return;
    remove_task_entry(client, client->task_index_a, threat->threat_id);
    // A temporary threat whose operation failed can be tried again under the same id. After a
    // success it is gone from memory. Stored threats have positive ids and stay in the database.
    if (error && threat->threat_id < 0) reregister(client, threat);
}

void service_t::op_request(const std::shared_ptr<client_state_t>& client, std::uint32_t serial,
                           std::int64_t threat_id, vx::ThreatOp op, vx::Application origin, std::int32_t pid,
                           const std::string& token, bool shell_trace, const tw_principal_t& principal) {
    CF_ASSERT_IO_THREAD(io_);
    if (stopping_) return;
    // A report puts a threat into the history, and one with a positive id is already there.
    if (op == vx::THREAT_OP_REPORT && threat_id >= 1) {
        answer_op(client, serial, proto_code(vx::EC_INVALID_ARGUMENT), std::nullopt, origin, pid, nullptr);
        return;
    }
    // The request is copied whole, since the lookup answers later, when the caller's arguments may
    // be gone.
    op_t request{client, serial, threat_id, op, origin, pid, token, shell_trace, principal};
    async_get_threat(client, threat_id, [self = shared_from_this(), request](const error_code& error,
                                                                             const threat_ptr& threat) {
        if (error) return self->answer_op(request.client, request.serial, error, std::nullopt, request.origin,
                                          request.pid, nullptr);
        self->continue_op_request(request, threat);
    });
}

void service_t::continue_op_request(const op_t& op, const threat_ptr& threat) {
    // The director says who handles the threat: those of vmon are passed on to it, the rest are
    // handled by this service with the uid of the asker.
    if (threat->director == vx::APP_LINUX_VMON) return forward_to_vmon(op, threat);
    act_on_threat(op, threat, op.principal.uid());
}

void service_t::forward_to_vmon(const op_t& op, const threat_ptr& threat) {
    // vmon's threats obey the rule of the daemon's own: root rights, or the
    // user the file belonged to when it was detected.
    const bool owner = threat->stat().has_uid() && threat->stat().uid() == op.principal.uid();
    if (!op.principal.is_root() && !owner) {
        CF_LOG_LIMITED(CF_ERROR, op.client->turn_uid, "threat not forwarded to vmon",
                       "Threats: access refused: not forwarded to vmon (" << op.principal.to_string()
                                                                          << "): threat " << threat->threat_id);
        // The threat is passed along so that answer_op() can register a temporary one again. The
        // other failures in this method do the same.
        return answer_op(op.client, op.serial, proto_code(vx::EC_PERMISSION_DENIED), std::nullopt, op.origin,
                         op.pid, threat);
    }
    const auto vmon = vmon_ ? vmon_->delegate.lock() : nullptr;
    if (!vmon) {
        return answer_op(op.client, op.serial, proto_code(vx::EC_NO_LINUX_VMON), std::nullopt, op.origin, op.pid,
                         threat);
    }
    std::uint32_t vmon_serial = 0;
    try {
        // The pid vmon hears is the one the kernel vouches for, not the one
        // the client wrote.
        vmon_serial = vmon->threat_op_request(threat->threat_id, op.op, op.origin, op.principal.peer().pid, op.token);
    } catch (const std::exception& e) {
        CF_LOG_LIMITED(CF_ERROR, op.client->turn_uid, "threat forwarding to vmon failed",
                       "Threats: threat_op_request: " << cf_exception_text(e));
        return answer_op(op.client, op.serial, cf_error_code_from_exception(e), std::nullopt, op.origin, op.pid,
                         threat);
    }
    // vmon numbers requests on its own. Keeping both serials lets vmon_op_response() find the
    // operation by vmon's number and answer the client with the one it used.
    vmon_->forwarded.push_back({op.client, op.serial, vmon_serial});
    remove_task_entry(op.client, op.client->task_index_a, threat->threat_id);
}

// Runs the operation, answers the client and then stores the result, so the client does not wait
// for the database. Subscribers are notified once the row is stored.
void service_t::act_on_threat(const op_t& op, const threat_ptr& threat, std::uint32_t uid) {
    if (op.op == vx::THREAT_OP_IGNORE && threat->threat_id < 0) return ignore_temporary(op, threat, uid);
    process_threat(threat, op.op, op.origin, op.pid, op.shell_trace, uid, op.principal.credentials(),
                   op.client->turn_uid,
                   [self = shared_from_this(), op, uid](const error_code& error, const threat_ptr& t) {
                       // The preparation failed, or the operation was invalid. Nothing is stored,
                       // and a temporary threat goes back to the list.
                       if (error) {
                           return self->answer_op(op.client, op.serial, error, std::nullopt, op.origin, op.pid, t);
                       }
                       // There is an event to read: process_threat_now() adds a detection to a
                       // threat that has none before it goes on.
                       const tw_threat_t::event_t& newest = t->events.back();
                       // The store gets the threat as it is now: a failed
                       // temporary threat is emptied by the answer.
                       const auto snapshot = std::make_shared<tw_threat_t>(*t);
                       self->answer_op(op.client, op.serial, outcome_of(newest), newest.code, op.origin, op.pid, t);
                       self->store_threat(op.client->turn_uid, snapshot,
                                          [self, client = op.client, snapshot](const error_code& e,
                                                                               std::int64_t history_id) {
                                              if (!e) self->notify_subscribers(history_id);
                                              self->remove_task_entry(client, client->task_index_a,
                                                                      snapshot->threat_id);
                                          });
                   });
}

// An ignored temporary threat is answered at once and not stored; a user
// without the right to the file as found (its recorded status) is refused,
// and the refusal is stored.
void service_t::ignore_temporary(const op_t& op, const threat_ptr& threat, std::uint32_t uid) {
    // Uid 0 needs no look at the file and no access check. The answer is posted, so it does not
    // come from within the request.
    if (uid == 0) {
        return post([self = shared_from_this(), op, threat] {
            self->answer_op(op.client, op.serial, {}, cf_event_ignore, op.origin, op.pid, threat);
        });
    }
    // The fresh look and the digests hold the file: in the asker's turn.
    in_turn(op.client->turn_uid, [self = shared_from_this(), op, threat, uid](const release_t& release) {
        self->async_prepare(threat, op.principal.credentials(), op.client->turn_uid,
                            [self, op, uid, release](const error_code& error, const threat_ptr& t) {
            // Only the look at the file and the digests need the turn; the access check and the
            // answer come after it is given back.
            release();
            self->ignore_prepared(op, uid, error, t);
        });
    });
}

void service_t::ignore_prepared(const op_t& op, std::uint32_t uid, const error_code& error, const threat_ptr& t) {
    if (error) return answer_op(op.client, op.serial, error, std::nullopt, op.origin, op.pid, t);
    // If the access check refuses, the threat is stored, and its history should then begin with
    // the detection.
    if (t->events.empty()) {
        tw_threat_t::event_t& detection = t->add_event(cf_event_detection);
        detection.origin = op.origin;
        detection.origin_pid = op.pid;
        detection.set_error({});
    }
    // Ignoring does nothing to the file, so what the check returns is not used further.
    checked_file_t unused;
    if (!refused(t, op.op, op.origin, op.pid, uid, op.principal.credentials(), op.client->turn_uid, unused))
        return answer_op(op.client, op.serial, {}, cf_event_ignore, op.origin, op.pid, t);
    // Copied before the answer: a refusal is an error, so answer_op() registers the temporary
    // threat again and clears its events, which the store still needs.
    const auto snapshot = std::make_shared<tw_threat_t>(*t);
    answer_op(op.client, op.serial, outcome_of(t->events.back()), cf_event_ignore, op.origin, op.pid, t);
    store_threat(op.client->turn_uid, snapshot, [self = shared_from_this()](const error_code& e, std::int64_t history_id) {
        if (!e) self->notify_subscribers(history_id);
    });
}

// ---- synchronisation and flows ----

void service_t::sync_request(const std::shared_ptr<client_state_t>& client, std::uint32_t serial,
                             std::int64_t threat_id, vx::Application origin, std::int32_t pid,
                             const tw_credentials_ptr& user) {
    CF_ASSERT_IO_THREAD(io_);
    if (stopping_) return;
    // An answer naming a history id waits for the copy the client reads,
    // one without it only for what is held before it.
    const auto respond = [self = shared_from_this(), client, serial](const error_code& error, std::int64_t id) {
        const std::uint64_t ticket = id > 0 && self->reads_copy(*client) ? self->ticket_for(id) : 0;
        self->deliver(client, ticket, "threat_sync_response",
                      [error, serial, id](auto& d) { d.threat_sync_response(error, serial, id); });
    };
    // Only temporary threats can be synchronised, and their ids are negative.
    if (threat_id >= 0) return respond(proto_code(vx::EC_INVALID_ARGUMENT), 0);
    async_get_threat(client, threat_id, [self = shared_from_this(), client, origin, pid, user, respond](
                                            const error_code& error, const threat_ptr& threat) {
        if (error) return respond(error, 0);
        // The client gets its error, the task no longer waits for this threat, and the threat
        // becomes available again under its temporary id.
        const auto failed = [self, client, respond](const error_code& e, const threat_ptr& t) {
            respond(e, 0);
            self->remove_task_entry(client, client->task_index_a, t->threat_id);
            self->reregister(client, t);
        };
        // Uid 0 has no effect on the rights here: for a report, refused() returns before any
        // access check.
        self->process_threat(threat, vx::THREAT_OP_REPORT, origin, pid, false, 0, user, client->turn_uid,
                             [self, client, respond, failed](const error_code& e, const threat_ptr& t) {
                                 if (e) return failed(e, t);
                                 // The store works on a copy, because the threat itself may be
                                 // registered again, and its events cleared, if storing fails.
                                 const auto snapshot = std::make_shared<tw_threat_t>(*t);
                                 self->store_threat(client->turn_uid, snapshot, [self, client, respond, failed, t](
                                                                  const error_code& se, std::int64_t history_id) {
                                     // An id of 0 without an error means the limits kept the
                                     // threat out of the history. The client cannot be given an
                                     // id, so this is a failure too.
                                     if (se || history_id == 0) {
                                         return failed(se ? se : proto_code(vx::EC_DATA_CORRUPTED), t);
                                     }
                                     // Noted before the answer goes out, so that a confirmation
                                     // prompted by it finds the id in my_threat_notification().
                                     client->expected_history_ids.insert(history_id);
                                     respond({}, history_id);
                                     // The task keeps its hold through the history
                                     // entry before it leaves index A.
                                     if (t->task_id) {
                                         self->add_task_entry(*client, client->task_index_b, history_id, *t->task_id);
                                     }
                                     self->remove_task_entry(client, client->task_index_a, t->threat_id);
                                 });
                             });
    });
}

// Acts on a threat straight from a scan, without a temporary id or a request serial. The client
// hears through retry_file, which is sent after a failure too. If both digests come with the call,
// they are not computed again.
void service_t::neutralize(const std::shared_ptr<client_state_t>& client, vx::ThreatOp op,
                           const vx::ScanReport& report, const tw_file_key_t& key, vx::Application origin,
                           std::int32_t pid, std::uint32_t uid, const tw_credentials_ptr& user,
                           const tw_hash_set_t& hashes) {
    CF_ASSERT_IO_THREAD(io_);
    if (stopping_) return;
    auto threat = std::make_shared<tw_threat_t>(0, std::time(nullptr), key, report);
    threat->sha1 = hashes.sha1;
    threat->sha256 = hashes.sha256;
    process_threat(threat, op, origin, pid, false, uid, user, client->turn_uid,
                   [self = shared_from_this(), client, origin, pid, uid](const error_code& error, const threat_ptr& t) {
                       self->answer(client, "retry_file", [&](auto& d) { d.retry_file(t->report().object()); });
                       // An error means the operation gave no outcome to record. A refused or
                       // failed action comes without one and is stored below.
                       if (error) return;
                       const tw_threat_t::event_t& newest = t->events.back();
                       // A refusal or a failed attempt also arrives here as the newest event, so
                       // the flag has to be tested before counting.
                       if (newest.neutralized) {
                           contained("count_neutralization", [&] {
                               self->delegate_->count_neutralization(static_cast<std::uint32_t>(origin),
                                                                     static_cast<std::uint32_t>(pid), newest.code);
                           });
                       }
                       self->store_threat(client->turn_uid, std::make_shared<tw_threat_t>(*t),
                                          [self](const error_code& e, std::int64_t history_id) {
                                              if (!e) self->notify_subscribers(history_id);
                                          });
                   });
}

// ---- vmon ----

void service_t::cancel_vmon(vmon_client_state_t& vmon, const error_code& error) {
    // The list is taken out before the clients are answered, so that no operation is answered
    // twice if the list is reached again meanwhile. Clearing afterwards gives the moved-from list
    // a known state.
    const auto forwarded = std::move(vmon.forwarded);
    vmon.forwarded.clear();
    for (const forwarded_op_t& op : forwarded) {
        deliver(op.client, 0, "threats_op_response",
                [error, serial = op.client_serial](auto& d) { d.threats_op_response(error, serial, std::nullopt); });
    }
}

std::shared_ptr<vmon_client_state_t> service_t::add_vmon(
    std::weak_ptr<tw_threats_connection_vmon_t::delegate_t> delegate) {
    CF_ASSERT_IO_THREAD(io_);
    // There is one vmon at a time. A new connection replaces the old one, whose open operations
    // are answered as cancelled because their responses would no longer be accepted.
    if (vmon_) cancel_vmon(*vmon_, cf_errno_code(ECANCELED));
    auto vmon = std::make_shared<vmon_client_state_t>();
    vmon->delegate = std::move(delegate);
    // While stopping, the caller still gets a state of its own, but it is not made the current
    // one.
    if (stopping_) return vmon;
    vmon_ = vmon;
    // If no database is open yet, the path is sent when request_database() gets its answer.
    if (!database_path_.empty()) {
        if (const auto d = vmon->delegate.lock()) {
            contained("sync_threat_db", [&] { d->sync_threat_db(database_path_); });
        }
    }
    return vmon;
}

void service_t::remove_vmon(const std::shared_ptr<vmon_client_state_t>& vmon) {
    CF_ASSERT_IO_THREAD(io_);
    // A replaced connection may be removed after its successor was added, and must not take the
    // new one down. Its operations were cancelled when it was replaced.
    if (vmon != vmon_) return;
    cancel_vmon(*vmon, cf_errno_code(ECANCELED));
    vmon_.reset();
}

void service_t::vmon_notification(const std::shared_ptr<vmon_client_state_t>& vmon, std::int64_t history_id) {
    CF_ASSERT_IO_THREAD(io_);
    // Notifications from a connection that has been replaced are ignored.
    if (vmon == vmon_) notify_subscribers(history_id);
}

// Matches a response of vmon to the client that asked. It returns false for a connection that is
// not the current one and for a serial without a pending operation; otherwise the client is
// answered under its own serial.
bool service_t::vmon_op_response(const std::shared_ptr<vmon_client_state_t>& vmon, const error_code& error,
                                 std::uint32_t serial, std::optional<vx::ThreatOp> op_applied) {
    CF_ASSERT_IO_THREAD(io_);
    if (vmon != vmon_) return false;
    const auto it = std::find_if(vmon->forwarded.begin(), vmon->forwarded.end(),
                                 [serial](const forwarded_op_t& op) { return op.vmon_serial == serial; });
    if (it == vmon->forwarded.end()) {
        CF_LOG(CF_WARNING, "Threats: Unexpected VMON threat operation response serial: " << serial);
        return false;
    }
    // Copied before the erase, which would leave the iterator pointing at nothing. The entry goes
    // first, so a repeated response with this serial finds no match.
    const forwarded_op_t op = *it;
    vmon->forwarded.erase(it);
    deliver(op.client, 0, "threats_op_response",
            [error, serial = op.client_serial, op_applied](auto& d) { d.threats_op_response(error, serial, op_applied); });
    return true;
}

void service_t::vmon_ipc_error(const std::shared_ptr<vmon_client_state_t>& vmon, const error_code& error) {
    CF_ASSERT_IO_THREAD(io_);
    // The pending operations are answered with the error, but vmon stays the current connection
    // until remove_vmon() or a new one replaces it.
    if (vmon == vmon_) cancel_vmon(*vmon, error);
}

}  // namespace tw_threats
