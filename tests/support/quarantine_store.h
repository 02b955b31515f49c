// A quarantine store on a real tree for tests: a temporary directory under
// /tmp holding an acceptable quarantine directory (root's, mode 0700), so that
// placement never walks out of the tree; an inventory with exactly the file
// flag manager, the store and the handler registry; threats made from real
// files; a handler client that keeps its requests; and a quarantine or delete
// run to its answer inside the loop.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/attribute_manager.h"
#include "core/file_key.h"
#include "core/held_file.h"
#include "core/inventory.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/steps.h"
#include "scan/hash.h"
#include "tests/support/io_loop.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/test_util.h"
#include "tarnwick_client_ipc.pb.h"
#include "threat_ops/op_handler.h"
#include "threat_ops/op_handler_registry.h"
#include "threat_ops/threat.h"

namespace tw_test {

// Clears the quarantine's step hook on the way out, whatever the test did.
struct step_hook_guard_t {
    ~step_hook_guard_t() { tw_quarantine_step_hook = nullptr; }
};

// A handler client that keeps the quarantine and delete requests it is sent,
// for the test to answer.
struct handler_requests_t : tw_op_handler_t::delegate_t {
    std::vector<std::pair<std::uint32_t, vx::QEntry>> quarantines;
    struct deletion_t {
        std::uint32_t serial;
        std::string path;
        vx::FileStat stat;
    };
    std::vector<deletion_t> deletions;

    void handle_cure_request(std::uint32_t, const std::string&) override {}
    void handle_quarantine_request(std::uint32_t serial, const vx::QEntry& entry) override {
        quarantines.emplace_back(serial, entry);
    }
    void handle_delete_request(std::uint32_t serial, const std::string& path, const vx::FileStat& stat) override {
        deletions.push_back({serial, path, stat});
    }
    void handle_restore_qentry_request(std::uint32_t, const vx::QEntry&, const std::string&,
                                       const vx::FileStat&) override {}
    void handle_discovery_request(std::uint32_t, const tw_op_handler_t::paths_t&,
                                  const tw_op_handler_t::paths_t&) override {}
    void handle_update_qentry_request(std::uint32_t, const vx::QEntry&) override {}
};

// The result of one quarantine: the callback's code and the entry announced
// right after it (announcements that came before the callback do not count).
struct store_outcome_t {
    bool answered = false;
    boost::system::error_code ec;
    std::shared_ptr<vx::QEntry> announced;
    // Index of this request's announcement in the fixture's list, set by the callback.
    std::size_t next_announcement = 0;
};

inline struct stat lstat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return st;
}

// Names in `dir`, sorted, without "." and "..".
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// SHA-256 of a file's bytes, as hexadecimal text.
inline std::string sha256_of(const std::string& path) {
    auto hash = tw_make_sha256();
    const std::string data = read_file(path);
    hash->update(data.data(), data.size());
    return tw_hash_hex(hash->final());
}

// The threat of a detection at `path` in the file `key`, found by a scan of `origin`.
inline std::shared_ptr<tw_threat_t> threat_for(const std::string& path, const tw_file_key_t& key,
                                               vx::Application origin = vx::APP_TARNWICK) {
    vx::ScanReport report;
    report.set_object(path);
    vx::Virus* virus = report.add_virus();
    virus->set_type(vx::SE_KNOWN_VIRUS);
    virus->set_name("Test.Virus");
    auto threat = std::make_shared<tw_threat_t>(7, std::time_t(1700000000), key, report);
    threat->add_event(cf_event_detection).origin = origin;
    return threat;
}

// The same for the file now at `path`.
inline std::shared_ptr<tw_threat_t> threat_for(const std::string& path, vx::Application origin = vx::APP_TARNWICK) {
    return threat_for(path, tw_file_key_t::from_stat(lstat_of(path)), origin);
}

// The threat's file held as the rights check of root's request holds it (the
// path walked without following its last element, nothing judged, the
// directory kept): what a quarantine or a deletion acts on. An empty holder
// when the path does not hold the threat's file.
inline std::shared_ptr<tw_held_file_t> checked_file(const tw_threat_t& threat) {
    tw_held_file_t::options_t options;
    options.keep_directory = true;
    options.check_read = false;
    boost::system::error_code ec;
    return std::make_shared<tw_held_file_t>(tw_held_file_t::open(
        threat.current_path(), tw_file_key_t(threat.stat().dev(), threat.stat().ino()), options, ec));
}

// Puts what `make` creates at `path + ".new"` in the place of `path` by a
// rename, so that both inodes exist at once and the new one cannot reuse the
// old one's number.
template <class Make>
void replace_at(const std::string& path, Make make) {
    make(path + ".new");
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) throw std::runtime_error("rename " + path);
}

// The services a quarantine needs, on an inventory of their own, and
// requests run to their answers inside its loop. Any tree.
class store_services_t {
public:
    // `flags`: the backend of the file-flag manager; null for the system's.
    explicit store_services_t(tw_file_flags_backend_t* flags = nullptr) {
        inventory_ = std::make_unique<tw_inventory_t>(
            [flags](tw_inventory_t& inventory, tw_inventory_t::services_t& s) {
                s.attribute_manager =
                    flags ? tw_make_service<tw_attribute_manager_t>(*flags) : tw_make_service<tw_attribute_manager_t>();
                s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inventory.io_context());
                s.healer = tw_test::make_healer(inventory);
                s.quarantine = tw_test::make_quarantine(inventory);
            },
            /*wait_for_signals=*/false);
        in_loop(io(), [&] {
            store().entry_added.connect(
                [this](const std::shared_ptr<vx::QEntry>& entry) { announced_.push_back(entry); });
        });
    }

    boost::asio::io_context& io() { return inventory_->io_context(); }
    tw_inventory_t& inventory() { return *inventory_; }
    tw_quarantine_t& store() { return inventory_->quarantine(); }
    tw_op_handler_registry_t& registry() { return inventory_->op_handlers(); }
    // Registers `client` for quarantine and delete below `prefix`.
    std::shared_ptr<tw_op_handler_t> register_handler(handler_requests_t& client, const std::string& prefix) {
        tw::Handlers flags;
        flags.set_quarantine(true);
        flags.set_delete_(true);
        tw_op_handler_registry_t::paths_t paths;
        paths.Add()->assign(prefix);
        return in_loop(io(), [&] { return registry().register_handlers(&client, flags, paths); });
    }
    // Every entry announced so far, in order (I/O thread).
    const std::vector<std::shared_ptr<vx::QEntry>>& announced() const { return announced_; }

    // Starts a quarantine inside the loop; `out` (which must outlive the
    // answer) fills as it completes.
    // `file`: the file as a check opened it before the test disturbed the
    // path; by default it is opened now.
    // `user`: whom it is for (null: root's request).
    void start_quarantine(const std::shared_ptr<tw_threat_t>& threat, store_outcome_t& out,
                          std::shared_ptr<tw_held_file_t> file = nullptr, tw_credentials_ptr user = nullptr) {
        if (!file) file = checked_file(*threat);
        const std::uint32_t turn = user ? user->uid : 0;
        in_loop(io(), [&] {
            store().async_quarantine(turn, user, threat, file, [this, &out](const boost::system::error_code& ec) {
                out.next_announcement = announced_.size();
                out.answered = true;
                out.ec = ec;
            });
        });
    }
    // Runs the loop until `out` is answered, then picks up its announcement.
    void finish(store_outcome_t& out) {
        run_until(io(), [&] { return out.answered; });
        settle(io());
        if (out.answered && out.next_announcement < announced_.size()) out.announced = announced_[out.next_announcement];
    }
    // Runs a quarantine to its answer.
    store_outcome_t quarantine(const std::shared_ptr<tw_threat_t>& threat,
                               std::shared_ptr<tw_held_file_t> file = nullptr, tw_credentials_ptr user = nullptr) {
        store_outcome_t out;
        start_quarantine(threat, out, std::move(file), std::move(user));
        finish(out);
        return out;
    }

    // Runs a delete for `user` (null: root's request) to its answer; the
    // number of answers lands in `calls`.
    std::optional<boost::system::error_code> remove(tw_credentials_ptr user, const std::shared_ptr<tw_threat_t>& threat,
                                                    int* calls = nullptr,
                                                    std::shared_ptr<tw_held_file_t> file = nullptr) {
        std::optional<boost::system::error_code> got;
        int count = 0;
        if (!file) file = checked_file(*threat);
        const std::uint32_t turn = user ? user->uid : 0;
        in_loop(io(), [&] {
            store().async_delete(turn, user, threat, file, [&](boost::system::error_code ec) {
                ++count;
                got = ec;
            });
        });
        run_until(io(), [&] { return got.has_value(); });
        settle(io());
        if (calls) *calls = count;
        return got;
    }
    // The same for the user `uid` (user_of).
    std::optional<boost::system::error_code> remove(unsigned uid, const std::shared_ptr<tw_threat_t>& threat,
                                                    int* calls = nullptr,
                                                    std::shared_ptr<tw_held_file_t> file = nullptr) {
        return remove(user_of(uid), threat, calls, std::move(file));
    }

private:
    std::unique_ptr<tw_inventory_t> inventory_;
    std::vector<std::shared_ptr<vx::QEntry>> announced_;
};

// The parsed info file of entry `id` in `qdir`, if it parses.
inline std::optional<vx::QEntry> read_info(const std::string& qdir, const std::string& id) {
    vx::QEntry entry;
    const std::string bytes = read_file(qdir + "/" + id + ".i2");
    if (bytes.empty() || !entry.ParseFromString(bytes)) return std::nullopt;
    return entry;
}

// A temporary tree under /tmp holding an acceptable quarantine directory
// (root's, mode 0700, so placement never walks out of the tree).
class store_tree_t {
public:
    store_tree_t() { ::mkdir(qdir().c_str(), 0700); }

    const std::string& root() const { return tmp_.path(); }
    std::string qdir() const { return tmp_.path() + "/.vorlo.quarantine"; }
    // A file below the tree (its directories made), with `content` and `mode`.
    std::string file(const std::string& relative, const std::string& content = "infected bytes\n",
                     mode_t mode = 0644) const {
        const std::string path = tmp_.path() + "/" + relative;
        const std::string dir = path.substr(0, path.rfind('/'));
        for (std::size_t pos = tmp_.path().size() + 1; pos <= dir.size(); ++pos) {
            if (pos == dir.size() || dir[pos] == '/') ::mkdir(dir.substr(0, pos).c_str(), 0755);
        }
        write_file(path, content);
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::optional<vx::QEntry> info(const std::string& id) const { return read_info(qdir(), id); }

private:
    temp_dir_t tmp_{"/tmp"};
};

// Both: a tree and the services working on it (destroyed first).
class store_fixture_t : public store_tree_t, public store_services_t {
public:
    explicit store_fixture_t(tw_file_flags_backend_t* flags = nullptr) : store_services_t(flags) {}
    // Registers `client` for quarantine and delete below the whole tree.
    std::shared_ptr<tw_op_handler_t> register_handler(handler_requests_t& client) {
        return store_services_t::register_handler(client, root());
    }
};

}  // namespace tw_test
