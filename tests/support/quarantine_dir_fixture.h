// A real quarantine directory in a test's own tree, entries placed in it the
// way the store places them (info file, then the file renamed in with its
// execute bits dropped), an inventory with the file-flag manager (flags in
// memory) and the handler registry, and helpers to catch the error code an
// operation fails with. Tests that need root skip without it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/attribute_manager.h"
#include "core/inventory.h"
#include "quarantine/entry_files.h"
#include "quarantine/quarantine_dir.h"
#include "quarantine/steps.h"
#include "tests/support/quarantine_services.h"
#include "tests/support/fake_flags.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_util.h"
#include "threat_ops/op_handler_registry.h"

namespace tw_test {

// The code an operation failed with; a success is the empty code.
inline boost::system::error_code error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const boost::filesystem::filesystem_error& e) {
        return e.code();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return {};
}

inline boost::system::error_code vx_code(vx::ErrorCode code) { return vx::make_error_code(code); }

inline struct stat lstat_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return st;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct owner_spec_t {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0644;
};

class quarantine_dir_fixture_t : public ::testing::Test {
protected:
    quarantine_dir_fixture_t() {
        if (::mkdir(qdir.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + qdir);
        dir = std::make_unique<tw_quarantine_dir_t>(qdir, lstat_of(qdir));
    }
    ~quarantine_dir_fixture_t() override { tw_quarantine_step_hook = nullptr; }

    static bool root() { return ::geteuid() == 0; }

    std::string info_path(const std::string& id) const { return qdir + "/" + id + ".i2"; }
    std::string data_path(const std::string& id) const { return qdir + "/" + id + ".d2"; }

    // The record the store would write for the file `original` (relative to
    // the test's tree) as it is now.
    vx::QEntry record_of(const std::string& original, const std::string& id) const {
        const struct stat st = lstat_of(tmp / original);
        vx::QEntry entry;
        entry.set_entry_id(id);
        entry.set_restore_path("../" + original);
        entry.set_creation_time(static_cast<std::uint64_t>(std::time(nullptr)));
        entry.mutable_report()->set_object(tmp / original);
        vx::FileStat* fs = entry.mutable_stat();
        fs->set_dev(static_cast<std::uint64_t>(st.st_dev));
        fs->set_ino(static_cast<std::uint64_t>(st.st_ino));
        fs->set_size(static_cast<std::uint64_t>(st.st_size));
        fs->set_uid(st.st_uid);
        fs->set_gid(st.st_gid);
        fs->set_mode(st.st_mode);
        return entry;
    }

    // Makes the file `original` with `content` and owner, then quarantines
    // it: info file (edited by `edit`), then the file renamed in as the data
    // file without its execute bits. Returns the entry id.
    std::string add_entry(const std::string& original, const std::string& content, owner_spec_t owner = {},
                          const std::function<void(vx::QEntry&)>& edit = {}) {
        write_file(tmp / original, content);
        if (::chown((tmp / original).c_str(), owner.uid, owner.gid) != 0 && root()) throw std::runtime_error("chown");
        ::chmod((tmp / original).c_str(), owner.mode);
        const std::string id = tw_new_uuid();
        vx::QEntry entry = record_of(original, id);
        if (edit) edit(entry);
        tw_write_info_file(entry, info_path(id), entry.stat().has_uid() ? entry.stat().uid() : static_cast<uid_t>(-1));
        if (::rename((tmp / original).c_str(), data_path(id).c_str()) != 0) throw std::runtime_error("rename");
        ::chmod(data_path(id).c_str(), owner.mode & ~0111 & 07777);
        return id;
    }

    temp_dir_t tmp{"/tmp"};
    std::string qdir = tmp / ".vorlo.quarantine";
    scoped_capture_log_t log;
    fake_flags_t flags;
    std::unique_ptr<tw_inventory_t> inventory = std::make_unique<tw_inventory_t>(
        [this](tw_inventory_t& inv, tw_inventory_t::services_t& s) {
            s.attribute_manager = tw_make_service<tw_attribute_manager_t>(flags);
            s.op_handlers = tw_make_service<tw_op_handler_registry_t>(inv.io_context());
            s.healer = make_healer(inv);
        },
        /*wait_for_signals=*/false);
    std::shared_ptr<tw_quarantine_dir_t> dir;

    // What the operations on entries are handed, from the inventory above.
    tw_qentry_services_t services() { return qentry_services(*inventory); }
};

}  // namespace tw_test
