#include "threats/threats_store.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "cf/thread_check.h"
#include "core/sqlite.h"
#include "core/turn_worker.h"

namespace {

constexpr const char* log_prefix = "Threats database: ";

using error_code = boost::system::error_code;
// An answer's error and the users' copy's ticket that covers its rows (0:
// none asked; only a committed store's answer has one).
using completion_t = std::function<void(const error_code&, std::uint64_t copy_ticket)>;
using copy_writer_t = std::optional<tw_sqlite_copy_t::writer_t>;
using work_t = std::function<completion_t(tw_threats_data_base_t* database)>;
using database_ptr = std::shared_ptr<tw_threats_data_base_t>;
using weak_database = std::weak_ptr<tw_threats_data_base_t>;

enum class kind_t {
    store,  // written inside the round's transaction
    read,   // a select or the maximum history id: runs alone, after the round's stores are committed
    quiet,  // answers nothing (the trace switch)
};

// One request, owned on the I/O thread from its making until its answer.
// Its work called with no database gives the answer of a request that could
// not be carried out.
struct task_t {
    std::uint32_t uid;
    kind_t kind;
    work_t work;
    // Whether it is answered when its database failed or is gone (the
    // maximum history id is not: the delegate's alarm answers its askers).
    bool answered_when_gone;
    // Keeps the I/O loop running while the request is outstanding.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

// An answer computed on the worker, delivered on the I/O thread.
struct answer_t {
    const task_t* task;
    completion_t completion;
    error_code error;
    std::uint64_t copy_ticket = 0;
};

bool same_database(const weak_database& a, const weak_database& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

tw_threats_store_t::delegate_t::~delegate_t() = default;

class tw_threats_store_t::impl_t : public std::enable_shared_from_this<impl_t> {
public:
    impl_t(boost::asio::io_context& io, delegate_t& delegate)
        : io_(io),
          delegate_(delegate),
          worker_(io, tw_turn_worker_t::idle_t::end_thread, [this] { end_round(); }) {}

    void queue_task(std::uint32_t uid, kind_t kind, work_t work, bool answered_when_gone = true) {
        CF_ASSERT_IO_THREAD(io_);
        if (stopped_) return;
        auto task = std::make_shared<const task_t>(
            task_t{uid, kind, std::move(work), answered_when_gone, boost::asio::make_work_guard(io_.get_executor())});
        if (!database_)
            pending_.push_back(std::move(task));
        else
            add_task(task);
    }

    void use_database(const database_ptr& database, copy_writer_t copy) {
        CF_ASSERT_IO_THREAD(io_);
        if (stopped_) return;
        database_ = database;
        copy_ = std::move(copy);
        std::deque<std::shared_ptr<const task_t>> waiting;
        waiting.swap(pending_);
        for (const auto& task : waiting) add_task(task);
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        worker_.stop();
        // The worker has ended: its state is this thread's now. An open
        // transaction ends with its database, which rolls it back.
        batch_.reset();
        pending_.clear();
        in_flight_.clear();
    }

private:
    // ---- I/O thread ----

    void add_task(const std::shared_ptr<const task_t>& task) {
        const task_t* raw = task.get();
        in_flight_.emplace(raw, task);
        worker_.submit(
            task->uid, [this, raw, weak = weak_database(database_), copy = copy_] { run(*raw, weak, copy); },
            [] {});
    }

    // Runs on the I/O thread, in the order the worker posted them.
    void deliver(std::vector<answer_t> answers, bool lost) {
        for (answer_t& answer : answers) {
            if (stopped_) return;
            const auto it = in_flight_.find(answer.task);
            if (it == in_flight_.end()) continue;
            const std::shared_ptr<const task_t> task = it->second;
            in_flight_.erase(it);
            // Answers are other clients': one that throws must not swallow
            // the ones after it.
            try {
                if (lost) {
                    // Rolled back with its transaction: nothing it computed is in the file.
                    if (completion_t gone = task->work(nullptr)) gone(vx::EC_DATA_CORRUPTED, 0);
                } else if (answer.completion) {
                    answer.completion(answer.error, answer.copy_ticket);
                }
            } catch (const std::exception& e) {
                CF_LOG(CF_ERROR, log_prefix << "answer failed: " << cf_exception_text(e));
            }
        }
    }

    // Hands answers to the I/O thread.
    void post_answers(std::vector<answer_t> answers, bool lost = false) {
        if (answers.empty()) return;
        boost::asio::post(io_, [self = weak_from_this(), answers = std::move(answers), lost]() mutable {
            if (const auto me = self.lock()) me->deliver(std::move(answers), lost);
        });
    }
    void post_answer(const task_t& task, completion_t completion, const error_code& error) {
        std::vector<answer_t> one;
        one.push_back({&task, std::move(completion), error});
        post_answers(std::move(one));
    }
    // A request that could not be carried out.
    void answer_failed(const task_t& task, const error_code& error) {
        if (task.answered_when_gone) post_answer(task, task.work(nullptr), error);
        else post_answers({{&task, nullptr, {}}});  // releases it unanswered
    }

    // The database a job was queued for; none once it failed or is gone.
    database_ptr usable(const weak_database& weak) const {
        if (failed_ && same_database(*failed_, weak)) return nullptr;
        return weak.lock();
    }

    void run(const task_t& task, const weak_database& weak, const copy_writer_t& copy) {
        if (task.kind == kind_t::store) return run_store(task, weak, copy);
        if (task.kind == kind_t::read) close_batch();
        run_alone(task, weak);
    }

    void run_alone(const task_t& task, const weak_database& weak) {
        const database_ptr database = usable(weak);
        if (!database) return answer_failed(task, vx::EC_DATA_CORRUPTED);
        try {
            post_answer(task, task.work(database.get()), {});
        } catch (const tw_threat_record_error_t& e) {
            // A user may ask for such a row as often as it likes.
            CF_LOG_LIMITED(CF_ERROR, task.uid, "threat record unreadable", log_prefix << cf_exception_text(e));
            post_answer(task, task.work(nullptr), vx::EC_DATA_CORRUPTED);
        } catch (const tw_db_busy_error_t& e) {
            // A lock held past the wait: this request fails alone.
            busy(e);
            post_answer(task, task.work(nullptr), vx::EC_DATA_CORRUPTED);
        } catch (const boost::system::system_error& e) {
            CF_LOG(CF_DEBUG, log_prefix << cf_exception_text(e));
            post_answer(task, task.work(nullptr), e.code());
        } catch (const tw_db_error_t& e) {
            handle_db_error(weak, e);
            answer_failed(task, vx::EC_DATA_CORRUPTED);
        }
    }

    void run_store(const task_t& task, const weak_database& weak, const copy_writer_t& copy) {
        const database_ptr database = usable(weak);
        if (!database) return answer_failed(task, vx::EC_DATA_CORRUPTED);
        if (batch_ && !same_database(batch_->weak, weak)) close_batch();
        if (!batch_ && !open_batch(weak, database, copy)) {
            // The lock was not let go within the wait: this store fails alone.
            return post_answer(task, task.work(nullptr), vx::EC_DATA_CORRUPTED);
        }
        if (!batch_->commits()) {
            // The transaction will not commit: nothing more is written in it.
            batch_->stores.push_back({&task, nullptr, {}});
            return;
        }
        write(task);
    }

    // Writes one store inside the open transaction.
    void write(const task_t& task) {
        batch_->uids.insert(task.uid);
        try {
            batch_->stores.push_back({&task, task.work(batch_->database.get()), {}});
        } catch (const tw_db_busy_error_t& e) {
            // The store fails with the transaction, which ends now: the
            // stores after it begin a new one.
            busy(e);
            batch_->write_failed();
            batch_->stores.push_back({&task, nullptr, {}});
            close_batch();
        } catch (const boost::system::system_error& e) {
            // Refused by the database; its own level is rolled back, its batch mates go on.
            CF_LOG(CF_DEBUG, log_prefix << cf_exception_text(e));
            batch_->stores.push_back({&task, task.work(nullptr), e.code()});
        } catch (const tw_db_error_t& e) {
            batch_->write_failed();
            batch_->stores.push_back({&task, nullptr, {}});
            handle_db_error(batch_->weak, e);
        }
    }

    // Begins a transaction for the stores to come. False, with no
    // transaction, when a lock outlasted the wait; a failed begin gives a
    // batch that will not commit.
    bool open_batch(const weak_database& weak, const database_ptr& database, const copy_writer_t& copy) {
        batch_.emplace(batch_t{weak, database, copy, batch_t::state_t::unbegun, {}, {}});
        try {
            database->begin();
            batch_->began();
        } catch (const tw_db_busy_error_t& e) {
            busy(e);
            batch_.reset();
            return false;
        } catch (const tw_db_error_t& e) {
            // Left unbegun: nothing commits.
            handle_db_error(weak, e);
        }
        return true;
    }

    // The end of a round of turns: its stores are committed, unless they are
    // one user's and more requests wait, which may add to them.
    void end_round() {
        if (batch_ && batch_->commits() && batch_->uids.size() == 1 && batch_->stores.size() < tw_threats_store_batch &&
            worker_.waiting_users() > 0)
            return;
        close_batch();
    }

    // Commits the open transaction and answers its stores; the end of a
    // round of turns and the start of each read. A transaction that does
    // not commit is rolled back, and none of its stores is in the file.
    void close_batch() {
        if (!batch_) return;
        if (batch_->commits()) {
            try {
                batch_->database->commit();
                std::vector<answer_t> answers = std::move(batch_->stores);
                const copy_writer_t copy = std::move(batch_->copy);
                const database_ptr database = std::move(batch_->database);
                batch_.reset();
                return answer_committed(std::move(answers), copy, *database);
            } catch (const tw_db_busy_error_t& e) {
                busy(e);
            } catch (const tw_db_error_t& e) {
                handle_db_error(batch_->weak, e);
            }
        }
        if (batch_->begun()) roll_back(*batch_->database);
        std::vector<answer_t> lost = std::move(batch_->stores);
        batch_.reset();
        post_answers(std::move(lost), true);
    }

    // A commit's answers, each with the users' copy's ticket asked after
    // the commit (so it covers their rows); the copy is then synced here,
    // while the loop sends the answers.
    void answer_committed(std::vector<answer_t> answers, const copy_writer_t& copy,
                          tw_threats_data_base_t& database) {
        const std::uint64_t ticket = copy ? copy->ask() : 0;
        for (answer_t& answer : answers) answer.copy_ticket = ticket;
        post_answers(std::move(answers));
        if (ticket == 0) return;
        // The commit's rows are read on the connection that wrote them.
        copy->serve(database.copy_source());
    }

    static void roll_back(tw_threats_data_base_t& database) noexcept {
        try {
            database.rollback();
        } catch (...) {
            // A failed rollback leaves the transaction to the connection's
            // close, or to the next begin's failure.
        }
    }

    // The one Error line of a request that a lock held past the wait failed.
    static void busy(const tw_db_busy_error_t& e) { tw_sqlite_log_busy(log_prefix, e); }

    void handle_db_error(const weak_database& weak, const tw_db_error_t& e) {
        CF_LOG(CF_ERROR, log_prefix << cf_exception_text(e));
        // Jobs queued for it meanwhile find it failed, as if it were gone.
        failed_ = weak;
        boost::asio::post(io_, [self = weak_from_this(), weak] {
            const auto me = self.lock();
            if (!me || me->stopped_ || !me->database_ || me->database_ != weak.lock()) return;
            me->database_.reset();
            me->delegate_.on_database_error(vx::EC_DATA_CORRUPTED);
        });
    }

    boost::asio::io_context& io_;
    delegate_t& delegate_;
    // I/O thread.
    std::deque<std::shared_ptr<const task_t>> pending_;
    database_ptr database_;
    // The writer of the users' copy of database_, when it has one.
    copy_writer_t copy_;
    bool stopped_ = false;
    // Every request handed to the worker, until its answer is delivered:
    // the worker refers to them by address only, so that everything they
    // hold of the I/O thread ends there.
    std::unordered_map<const task_t*, std::shared_ptr<const task_t>> in_flight_;

    // Worker thread (and the stopping thread once the worker has ended).
    // The open transaction and the stores written in it, in order.
    struct batch_t {
        // unbegun -> open once its begin succeeded (a failed begin leaves it
        // unbegun: nothing to roll back, nothing commits); open -> failed when
        // a write failed: it is rolled back, never committed. Only an open
        // batch takes writes and commits.
        enum class state_t { unbegun, open, failed };

        void began() { state = state_t::open; }
        void write_failed() { state = state_t::failed; }
        bool commits() const { return state == state_t::open; }
        bool begun() const { return state != state_t::unbegun; }

        weak_database weak;
        database_ptr database;
        copy_writer_t copy;
        state_t state;
        std::vector<answer_t> stores;
        // Whose stores they are.
        std::set<std::uint32_t> uids;
    };
    std::optional<batch_t> batch_;
    // The database that failed last.
    std::optional<weak_database> failed_;

    // Declared last, so stopped first: its jobs use everything above.
    tw_turn_worker_t worker_;
};

tw_threats_store_t::tw_threats_store_t(boost::asio::io_context& io, delegate_t& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate)) {}

tw_threats_store_t::~tw_threats_store_t() { impl_->stop(); }

void tw_threats_store_t::use_database(const std::shared_ptr<tw_threats_data_base_t>& database,
                                      std::optional<tw_sqlite_copy_t::writer_t> copy) {
    impl_->use_database(database, std::move(copy));
}

void tw_threats_store_t::set_trace(bool on) {
    impl_->queue_task(0, kind_t::quiet, [on](tw_threats_data_base_t* database) {
        if (database) database->set_trace(on);
        return completion_t();
    });
}

void tw_threats_store_t::async_get_max_history_id(std::uint32_t turn_uid, const max_id_callback_t& callback) {
    impl_->queue_task(
        turn_uid, kind_t::read,
        [callback](tw_threats_data_base_t* database) {
            const long value = database ? database->get_max_history_id() : 0;
            return completion_t([callback, value](const error_code& error, std::uint64_t) { callback(error, value); });
        },
        false);
}

void tw_threats_store_t::async_store(std::uint32_t turn_uid, const std::shared_ptr<tw_threat_t>& threat,
                                     const store_callback_t& callback) {
    impl_->queue_task(
        turn_uid, kind_t::store,
        [threat, callback](tw_threats_data_base_t* database) {
            const long history_id = database ? database->store(threat) : 0;
            return completion_t([callback, history_id](const error_code& error, std::uint64_t copy_ticket) {
                callback(error, history_id, copy_ticket);
            });
        });
}

void tw_threats_store_t::async_select_threat(std::uint32_t turn_uid, long threat_id,
                                             const select_callback_t& callback) {
    impl_->queue_task(turn_uid, kind_t::read, [threat_id, callback](tw_threats_data_base_t* database) {
        std::shared_ptr<tw_threat_t> threat;
        if (database) {
            try {
                threat = database->select_threat(threat_id);
            } catch (const tw_threat_record_error_t& e) {
                throw tw_threat_record_error_t(std::string(e.what()) + " (threat_id " + std::to_string(threat_id) +
                                               ")");
            }
        }
        return completion_t([callback, threat](const error_code& error, std::uint64_t) { callback(error, threat); });
    });
}

void tw_threats_store_t::stop() { impl_->stop(); }
