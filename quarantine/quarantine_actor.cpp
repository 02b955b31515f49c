#include "quarantine/quarantine_actor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>
#include <boost/io/quoted.hpp>

#include "cf/enum_text.h"
#include "cf/exception.h"
#include "cf/log.h"
#include "core/inventory.h"
#include "quarantine/canonical.h"
#include "quarantine/entry_files.h"
#include "quarantine/qdir.h"
#include "quarantine/quarantine.h"

namespace {

boost::filesystem::filesystem_error fs_error(const char* what, const boost::filesystem::path& path, int err) {
    return boost::filesystem::filesystem_error(what, path, cf_errno_code(err));
}

}  // namespace

quarantine_actor_t::quarantine_actor_t(tw_inventory_t& inventory, entry_added_t entry_added)
    : inventory_(inventory), entry_added_(inventory.quarantine().entry_added.connect(std::move(entry_added))) {}

quarantine_actor_t::~quarantine_actor_t() = default;

const tw_quarantine_dir_t& quarantine_actor_t::current() const {
    if (!qdir_) throw boost::system::system_error(vx::make_error_code(vx::EC_INVALID_OPERATION), "no quarantine");
    return *qdir_;
}

vx::FileStat quarantine_actor_t::select_qdir(const path_t& path) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::select_qdir: \"" << path.string() << '"');
    qdir_.reset();
    vx::FileStat stat;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return stat;
        throw fs_error("lstat", path, err);
    }
    if (!S_ISDIR(st.st_mode)) return stat;
    CF_LOG(CF_DEBUG, "quarantine_actor_t::select_qdir: \"" << path.string() << "\" is a directory");
    qdir_ = std::make_unique<tw_quarantine_dir_t>(path, st);
    stat.set_dev(st.st_dev);
    stat.set_ino(st.st_ino);
    stat.set_ctime(st.st_ctime);
    return stat;
}

std::shared_ptr<vx::QEntry> quarantine_actor_t::read_entry(const std::string& entry_id) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::read_entry: " << entry_id);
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
    const path_t& path = current().path();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        const int err = errno;
        CF_LOG(CF_WARNING, "Quarantine: opendir: " << std::strerror(err) << ": " << boost::io::quoted(path.string()));
        return {};
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    strings_t stems;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const path_t name(entry->d_name);
        if (tw_is_info_file_name(name)) stems.push_back(name.stem().string());
    }
    if (errno != 0) throw fs_error("readdir", path, errno);
    std::sort(stems.begin(), stems.end());
    return stems;
}

bool quarantine_actor_t::is_vmon_quarantine() {
    const bool vmon = tw_is_vmon_quarantine_dir(current().path());
    CF_LOG(CF_DEBUG, "quarantine_actor_t::is_vmon_quarantine: " << (vmon ? 1 : 0));
    return vmon;
}

tw_quarantine_engine_t::path_t quarantine_actor_t::canonical(const path_t& path) { return tw_canonical(path); }

bool quarantine_actor_t::op_request(vx::QEntry& entry, vx::QEntryAction action, const std::string& restore_path,
                                    std::uint32_t uid) {
    CF_LOG(CF_DEBUG, "quarantine_actor_t::op_request: entry_id=" << entry.entry_id()
                                                                << " op=" << cf_enum_text(action)
                                                                << " restore_path=\"" << restore_path
                                                                << "\" uid=" << uid);
    const tw_quarantine_dir_t& qdir = current();
    const std::string entry_id = entry.entry_id();
    switch (action) {
        case vx::QENTRY_ACTION_DELETE:
            entry = *qdir.delete_qentry(uid, entry_id, inventory_);
            CF_LOG(CF_NOTICE, "Quarantine: deleted: " << entry_id);
            break;
        case vx::QENTRY_ACTION_RESTORE: {
            entry = *qdir.restore_qentry(uid, entry_id, restore_path, inventory_);
            const std::string restored =
                entry.history_size() > 0 ? entry.history(entry.history_size() - 1).restore_path() : std::string();
            CF_LOG(CF_NOTICE, "Quarantine: restored to " << boost::io::quoted(restored));
            break;
        }
        case vx::QENTRY_ACTION_CURE:
            entry = *qdir.cure_qentry(uid, entry_id, inventory_);
            CF_LOG(CF_NOTICE, "Quarantine: cured: " << entry_id);
            break;
        default:
            throw boost::system::system_error(vx::make_error_code(vx::EC_INVALID_OPERATION), "op_request");
    }
    boost::system::error_code ec;
    return boost::filesystem::exists(tw_info_file_path(qdir.path(), entry_id), ec);
}
