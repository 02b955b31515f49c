/*
 * Carries out the index's file-system requests on quarantine directories, with one directory held
 * as the current one in qdir_. Adopting a directory, in one call or in steps, records its identity
 * in known_ and makes it current; selecting it later succeeds only while that same directory
 * stands at the path. Calls that work on entries go through current(), which throws when nothing
 * is selected, so a select or adopt has to come first. What the index reports during a call goes
 * into the request lent for that call, which also carries the asker's credentials and the acting
 * principal.
 */
#include "quarantine/internal/quarantine_actor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "cf/log_limit.h"
#include "core/file.h"
#include "quarantine/entry_authority.h"
#include "quarantine/entry_files.h"
#include "quarantine/internal/held_qdir.h"
#include "quarantine/internal/qdir.h"
#include "quarantine/quarantine_store.h"

// The store is needed here just to connect to its entry_added signal. The connection is kept in
// entry_added_, so the callback stops being called once the actor is gone.
quarantine_actor_t::quarantine_actor_t(tw_quarantine_t& store, const tw_qentry_services_t& services,
                                       entry_added_t entry_added, const quarantine_actor_owner_t& owner)
    : services_(services), entry_added_(store.entry_added.connect(std::move(entry_added))), owner_(owner) {}

quarantine_actor_t::~quarantine_actor_t() = default;

// The index callbacks that record something reach their request through here, so a call made
// outside a serving scope fails loudly instead of writing into a request that is already finished.
quarantine_actor_t::request_t& quarantine_actor_t::request() const {
    if (!request_) throw std::logic_error("quarantine_actor_t: an index call outside a request");
    return *request_;
}

// Asker 0 gets null credentials without a request being consulted. Any other uid must match the
// credentials in the request; returning null on a mismatch would let a user's discovery walk as if
// root had asked.
tw_credentials_ptr quarantine_actor_t::asker_credentials(std::uint32_t asker) const {
    if (asker == 0) return nullptr;
    const tw_credentials_ptr& user = request().asker;
    if (!user || user->uid != asker) throw std::logic_error("quarantine_actor_t: a discovery without its asker");
    return user;
}

// Fails with EC_INVALID_OPERATION after a select or adopt that found nothing, and also after a
// find, which drops the current directory without choosing another.
const tw_quarantine_dir_t& quarantine_actor_t::current() const {
    if (!qdir_) cf_throw(vx::EC_INVALID_OPERATION, "no quarantine");
    return *qdir_;
}

namespace {

// What the cache learns of a directory: dev, ino, ctime and its owner.
vx::FileStat stat_of(const tw_held_qdir_t& held) {
    // Size and mode stay unset. Callers tell a found directory from the empty record by has_dev().
    vx::FileStat stat;
    stat.set_dev(static_cast<std::uint64_t>(held.st.st_dev));
    stat.set_ino(static_cast<std::uint64_t>(held.st.st_ino));
    stat.set_ctime(static_cast<std::uint64_t>(held.st.st_ctime));
    stat.set_uid(static_cast<std::uint32_t>(held.st.st_uid));
    return stat;
}

}  // namespace

// The record and the key are read before held is moved into the new directory object. Replacing
// qdir_ does not end the earlier directory while an operation still shares it.
vx::FileStat quarantine_actor_t::make_current(tw_held_qdir_t held) {
    const vx::FileStat stat = stat_of(held);
    known_[held.path.string()] = held.key();
    qdir_ = std::make_shared<const tw_quarantine_dir_t>(std::move(held));
    return stat;
}

vx::FileStat quarantine_actor_t::select_qdir(const path_t& path) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::select_qdir: " << tw_quoted_path(path));
    // Dropped before anything is checked, so that each empty return below leaves no current
    // directory and later entry calls cannot act on the previous one.
    qdir_.reset();
    const auto known = known_.find(path.string());
    if (known == known_.end()) return {};
    std::optional<tw_held_qdir_t> held = tw_take_quarantine_dir(path, known->second);
    // The recorded identity stays in known_ here, unlike in adopted: if the recorded directory
    // comes back to this path, a later select accepts it again.
    if (!held) {
        CF_LOG(CF_DEBUG, "quarantine_actor_t::select_qdir: not the recorded directory " << tw_quoted_path(path));
        return {};
    }
    return make_current(std::move(*held));
}

// Without an expected key, whatever usable directory stands at the path is accepted and recorded;
// with one, a directory of another identity counts as nothing found.
vx::FileStat quarantine_actor_t::adopt_qdir(const path_t& path, const std::optional<tw_file_key_t>& expected) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::adopt_qdir: " << tw_quoted_path(path));
    return adopted(path, tw_take_quarantine_dir(path, expected));
}

// Common end of both ways to adopt. After a failure the path has neither a current directory nor a
// recorded identity, so select_qdir refuses it until an adoption succeeds.
vx::FileStat quarantine_actor_t::adopted(const path_t& path, std::optional<tw_held_qdir_t> held) {
    qdir_.reset();
    if (!held) {
        // Nothing usable there: no identity is kept for it either.
        known_.erase(path.string());
        return {};
    }
    return make_current(std::move(*held));
}

// Looks without choosing: the directory found is let go on return and known_ is not touched, so it
// must still be adopted before entries can be worked on.
vx::FileStat quarantine_actor_t::find_qdir(const path_t& written, std::uint32_t asker, path_t& canonical,
                                           std::size_t& elements) {
    CF_LOG_USER(CF_DEBUG, asker, "quarantine_actor_t::find_qdir: " << tw_quoted_path(written) << " uid=" << asker);
    qdir_.reset();
    const std::optional<tw_held_qdir_t> held =
        tw_find_quarantine_dir(written, asker_credentials(asker), &canonical, &elements);
    return held ? stat_of(*held) : vx::FileStat();
}

namespace {

class find_look_t : public tw_qdir_look_t {
public:
    find_look_t(const boost::filesystem::path& written, tw_credentials_ptr asker) : find_(written, std::move(asker)) {}
    bool go(std::size_t& budget) override {
        const bool decided = find_.go(budget);
        // The element count is refreshed after every step, decided or not, while the canonical
        // path is copied only once the walk has reached its decision.
        elements = find_.elements();
        if (decided) canonical = find_.canonical();
        return decided;
    }
    vx::FileStat take() override {
        const std::optional<tw_held_qdir_t> held = find_.take();
        return held ? stat_of(*held) : vx::FileStat();
    }

private:
    tw_qdir_find_t find_;
};

}  // namespace

// Changes the actor in take, not while stepping, so an adoption given up halfway records nothing.
// It keeps a reference to the actor and must not outlive it; the path is copied because the look
// outlasts the call that made it.
class quarantine_actor_t::adopt_look_t : public tw_qdir_look_t {
public:
    adopt_look_t(quarantine_actor_t& actor, const path_t& path, const std::optional<tw_file_key_t>& expected)
        : actor_(actor), path_(path), take_(path, expected) {}
    bool go(std::size_t& budget) override { return take_.go(budget); }
    vx::FileStat take() override { return actor_.adopted(path_, take_.take()); }

private:
    quarantine_actor_t& actor_;
    path_t path_;
    tw_qdir_take_t take_;
};

std::unique_ptr<tw_qdir_look_t> quarantine_actor_t::find_qdir_in_steps(const path_t& written, std::uint32_t asker) {
    CF_LOG_USER(CF_DEBUG, asker, "quarantine_actor_t::find_qdir: " << tw_quoted_path(written) << " uid=" << asker);
    qdir_.reset();
    // The credentials are taken from the request now and kept in the look, so its later steps do
    // not depend on which request is being served then.
    return std::make_unique<find_look_t>(written, asker_credentials(asker));
}

std::unique_ptr<tw_qdir_look_t> quarantine_actor_t::adopt_qdir_in_steps(const path_t& path,
                                                                        const std::optional<tw_file_key_t>& expected) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::adopt_qdir: " << tw_quoted_path(path));
    // No directory is current from here until the look's take succeeds.
    qdir_.reset();
    return std::make_unique<adopt_look_t>(*this, path, expected);
}

bool quarantine_actor_t::forgettable(const path_t& path) { return tw_quarantine_dir_forgettable(path); }

// Leaves dir as the current directory as a side effect. When it cannot be selected, the answer is
// false, which the caller treats as a refusal.
bool quarantine_actor_t::entry_is_principals(const path_t& dir, const vx::QEntry& entry, std::uint32_t uid) {
    select_qdir(dir);
    return qdir_ && tw_entry_is_principals(uid, qdir_->authority(), entry);
}

std::shared_ptr<vx::QEntry> quarantine_actor_t::read_entry(const std::string& entry_id) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::read_entry: " << cf_log_cut(entry_id));
    return current().read_qentry(entry_id);
}

void quarantine_actor_t::home_quarantines(paths_t& list) {
    for (auto& path : tw_get_home_quarantines()) list.push_back(std::move(path));
}

void quarantine_actor_t::volume_quarantines(paths_t& list) {
    for (auto& path : tw_get_volume_quarantines()) list.push_back(std::move(path));
}

tw_quarantine_engine_t::strings_t quarantine_actor_t::list_uuids() {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::list_uuids");
    // The missing current directory is not a filesystem_error, so that error passes through; a
    // failed read of the directory becomes a warning and an empty list.
    try {
        return current().list_uuids();
    } catch (const boost::filesystem::filesystem_error& e) {
        CF_LOG(CF_WARNING, "Quarantine: " << cf_exception_text(e));
        return {};
    }
}

std::unique_ptr<tw_qdir_entries_t> quarantine_actor_t::hold_entries() {
    // Called for its exception alone, so that a null qdir_ is not handed on.
    current();
    return tw_hold_entries(qdir_);
}

bool quarantine_actor_t::is_vmon_quarantine() {
    // Asked through the held descriptor rather than the path, so the answer concerns the current
    // directory even if it has been renamed meanwhile.
    const bool vmon = tw_is_vmon_quarantine_dir_at(current().dir_fd());
    CF_LOG(CF_DEBUG, "quarantine_actor_t::is_vmon_quarantine: " << (vmon ? 1 : 0));
    return vmon;
}

std::unique_ptr<tw_qentry_op_t> quarantine_actor_t::begin_op(const vx::QEntry& entry, vx::QEntryAction action,
                                                             const std::string& restore_path,
                                                             tw_credentials_ptr user, std::uint32_t turn_uid) {
    CF_LOG_USER(CF_DEBUG, turn_uid,
                "quarantine_actor_t::begin_op: entry_id=" << cf_log_cut(entry.entry_id()) << " op=" << cf_enum_text(action)
                                                          << " restore_path=\"" << cf_log_cut(restore_path)
                                                          << "\" uid=" << (user ? user->uid : 0));
    current();
    // The operation shares qdir_, so the actor may select another directory while this one waits.
    // The log above reads user before it is moved away here.
    return tw_qentry_op_t::make(qdir_, action, std::move(user), turn_uid, entry.entry_id(), restore_path, services_);
}

void quarantine_actor_t::add_changed_id(const tw::QEntryId& id) { *request().changed.Add() = id; }

void quarantine_actor_t::scan_complete() { request().vmon = true; }

void quarantine_actor_t::quarantine_found(const path_t& path) { request().found.push_back(path.string()); }

void quarantine_actor_t::quarantine_removed(const path_t& path) {
    // The request is fetched first, so a call outside any request throws even though a request
    // that does not report removals would have dropped the path.
    request_t& served = request();
    if (served.report_removed) served.removed.push_back(path.string());
}

void quarantine_actor_t::resync_later(const path_t& path, const std::optional<tw_file_key_t>& identity) {
    request().stale.emplace_back(path, identity);
}

bool quarantine_actor_t::held(const vx::FileStat& dir, const std::string& uuid) {
    return owner_.entry_held(dir, uuid);
}

void quarantine_actor_t::forward_to_vmon(const vx::QEntry& entry, const path_t& dir) {
    // vmon's entries obey the rule of the daemon's own: root rights, or the
    // user the entry belongs to, as its directory decides.
    const std::optional<tw_principal_t>& principal = request().principal;
    // Returning means the entry may be forwarded. With no principal, or with root, the check ends
    // before the directory is selected; for a user it changes the current directory.
    if (!principal || principal->is_root() || entry_is_principals(dir, entry, principal->uid())) return;
    // Just the log line is limited, per uid; the exception below is thrown on each refusal.
    CF_LOG_LIMITED(CF_ERROR, principal->uid(), "entry not forwarded to vmon",
                   "Quarantine: access refused: not forwarded to vmon (" << principal->to_string() << "): entry "
                                                                        << entry.entry_id());
    cf_throw(vx::EC_PERMISSION_DENIED, "forward_to_vmon");
}
