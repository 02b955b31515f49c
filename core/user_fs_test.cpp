/*
 * Checks that requests made for a user through the tw_user_* calls succeed or fail as they do for
 * a process running under that user's own ids. A table of file system objects is crossed with a
 * list of requests, and each pair gets two freshly built trees: kernel_answer acts on one from a
 * child process, daemon_answer on the other from this process, so neither sees what the other
 * changed. Both answer 0 or an errno. Further tests cover the mode without thread credentials,
 * requests with no user, and removals by a held descriptor. The fixture clears inode attributes
 * before its temporary directory goes.
 */
#include "core/user_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/exception.h"
#include "core/credentials.h"
#include "core/path_walk.h"
#include "tests/support/acl.h"
#include "tests/support/test_util.h"

namespace {

constexpr uid_t user_uid = 4242;   // the user acted for
constexpr gid_t user_gid = 4242;   // its primary group
constexpr gid_t team_gid = 4343;   // a group it is a member of
constexpr uid_t other_uid = 5252;  // somebody else

// These must stay the same ids and groups that kernel_answer gives its child, or the two answers
// would be about different identities.
const tw_credentials_t user(user_uid, user_gid, {user_gid, team_gid});

// What one request does to the entry `name` of the directory `dir`.
enum class op_t { read, write, append, list, stat, remove, rename, create, walk_read, remove_held, prove_create };

const char* op_name(op_t op) {
    switch (op) {
        case op_t::read: return "read";
        case op_t::write: return "write";
        case op_t::append: return "append";
        case op_t::list: return "list";
        case op_t::stat: return "stat";
        case op_t::remove: return "remove";
        case op_t::rename: return "rename";
        case op_t::create: return "create";
        case op_t::walk_read: return "walk and read";
        case op_t::remove_held: return "remove the held file's name";
        case op_t::prove_create: return "prove a creation";
    }
    return "?";
}

// The user's own attempt, by path, in a process at the user's own identity:
// 0 or the errno, as the exit status.
int kernel_answer(const std::string& dir, const std::string& name, op_t op) {
    const tw_test::child_result_t child = tw_test::run_in_child_as(user_uid, user_gid, {user_gid, team_gid}, [&] {
        const std::string path = dir + "/" + name;
        int rc = 0;
        struct stat st;
        switch (op) {
            case op_t::read:
            // The walk is measured against a plain open of the same path. O_NOFOLLOW refuses a
            // symbolic link as the last component, and O_NONBLOCK keeps the open of a FIFO from
            // waiting for a peer.
            case op_t::walk_read: rc = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK); break;
            case op_t::write: rc = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK); break;
            case op_t::append: rc = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK); break;
            case op_t::list: rc = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW); break;
            case op_t::stat: rc = ::lstat(path.c_str(), &st); break;
            case op_t::remove:
            // Holding the file open gives no right over its name, so the kernel's counterpart is
            // an ordinary unlink.
            case op_t::remove_held: rc = ::unlink(path.c_str()); break;
            // The new name is unused in a fresh tree, so this plain rename and the daemon's
            // no-replace rename face the same question.
            case op_t::rename: rc = ::rename(path.c_str(), (dir + "/renamed").c_str()); break;
            case op_t::create:
            // Creation ignores `name` and takes one that is free. For prove_create this side
            // leaves a real file behind, which does no harm because only the answers are compared.
            case op_t::prove_create: rc = ::open((dir + "/created").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); break;
        }
        // Leaves at once, without running the exit handlers copied from the test process. An open
        // that worked gives a descriptor of 0 or more, hence status 0; a refusal such as EACCES
        // comes out as status 13.
        std::_Exit(rc < 0 ? errno : 0);
    });
    EXPECT_TRUE(child.exited) << child.err;
    return child.status;
}

// The daemon's attempt for the user, below the directory it holds.
int daemon_answer(const std::string& dir, const std::string& name, op_t op) {
    // Opened with the test process's own rights, so the user's request begins at `dir` itself. The
    // kernel side walks the whole path instead; the two stay comparable because the root and each
    // tree's base are mode 0755 and so let the user through.
    const tw_fd_t held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held) return errno;
    const int d = held.get();
    const char* n = name.c_str();
    struct stat st;
    // The descriptor is a temporary that lives until the full expression ends, so errno is read
    // before its closing could overwrite it.
    const auto opened = [](const tw_fd_t& fd) { return fd ? 0 : errno; };
    switch (op) {
        case op_t::read: return opened(tw_user_openat(&user, d, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        case op_t::write: return opened(tw_user_openat(&user, d, n, O_WRONLY | O_NOFOLLOW | O_NONBLOCK));
        case op_t::append: return opened(tw_user_openat(&user, d, n, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK));
        case op_t::list: return opened(tw_user_openat(&user, d, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        case op_t::stat: return tw_user_fstatat(&user, d, n, st, AT_SYMLINK_NOFOLLOW);
        case op_t::remove: return tw_user_unlinkat(&user, d, n, 0);
        case op_t::rename: return tw_user_rename_noreplace(&user, d, n, d, "renamed");
        case op_t::create: return opened(tw_user_openat(&user, d, "created", O_CREAT | O_EXCL | O_WRONLY, 0600));
        case op_t::remove_held: {
            // A plain openat, not one for the user: a file the user may not read can still be
            // held, and the answer is then about removing the name only.
            const tw_fd_t file(::openat(d, n, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            if (!file) return errno;
            boost::system::error_code ec;
            tw_user_remove_held(&user, d, n, file.get(), ec);
            return ec ? ec.value() : 0;
        }
        case op_t::prove_create: return tw_user_prove_create(&user, d);
        // Unlike the other cases this one starts from the full path, not from `held`, and takes
        // its answer from `ec`.
        case op_t::walk_read: {
            tw_walk_options_t options;
            options.user = &user;
            boost::system::error_code ec;
            const tw_walk_file_t file = tw_walk_open_file(dir + "/" + name, O_RDONLY, options, ec);
            return ec ? ec.value() : 0;
        }
    }
    return EINVAL;
}

// One object the user meets: built under `base`, it names the directory and
// the entry a request acts on.
struct object_t {
    const char* name;
    std::function<void(const std::string& base)> build;
    // Clears what would keep the tree from being removed (attributes).
    std::function<void(const std::string& base)> clear = [](const std::string&) {};
    // Relative to the tree's base. The refusal check in the first test expects the directory to
    // hold just "f", so an object with another entry or more names needs that check changed too.
    std::string dir = "d";
    std::string entry = "f";
};

void make_dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    // The umask cuts the mode given to mkdir: 0777 under umask 022 makes 0755. The chmod sets the
    // exact bits, and it comes last because a chown may clear set-id bits. A failed ASSERT returns
    // from this helper only; its caller goes on.
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_file(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    tw_test::write_file(path, "bytes");
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<object_t> objects() {
    using tw_test::acl_entry_t;
    return {
        {"a directory and file of the user's group that refuse that group",
         [](const std::string& b) {
             // The user is in the team group, so the group bits decide and the more generous bits
             // for others are not consulted: 0705 refuses search and 0604 refuses read, although a
             // stranger would get both.
             make_dir(b + "/d", 0705, 0, team_gid);
             make_file(b + "/d/f", 0604, 0, team_gid);
         }},
        {"an ACL entry refusing the user",
         [](const std::string& b) {
             make_dir(b + "/d", 0777);
             make_file(b + "/d/f", 0666, other_uid, other_uid);
             // An entry naming the user is matched before the group and other classes, so its 0
             // outweighs the 0777 and 0666 set above. Without search on the directory even a stat
             // of the file is refused.
             tw_test::set_acl(b + "/d", {{acl_entry_t::user, user_uid, 0}});
             tw_test::set_acl(b + "/d/f", {{acl_entry_t::user, user_uid, 0}});
         }},
        {"an ACL entry granting the user read on another's 0600 file",
         [](const std::string& b) {
             make_dir(b + "/d", 0755);
             make_file(b + "/d/f", 0600, other_uid, other_uid);
             // 4 is the read bit alone: reading is granted, writing and appending are not. The
             // directory is root's with mode 0755, so the user can reach the file but cannot add
             // or remove names.
             tw_test::set_acl(b + "/d/f", {{acl_entry_t::user, user_uid, 4}});
         }},
        {"the user's own file refusing its owner",
         [](const std::string& b) {
             make_dir(b + "/d", 0777);
             // The owner class is matched first, so 0077 gives its owner nothing while everybody
             // else gets everything. Removal is still possible, since that depends on the
             // directory's 0777.
             make_file(b + "/d/f", 0077, user_uid, user_gid);
         }},
        {"another's file in a sticky world-writable directory",
         [](const std::string& b) {
             // The sticky bit separates content from name: the 0666 file can be written and new
             // names can be created, but removing or renaming the file is left to its owner, the
             // directory's owner or a privileged process.
             make_dir(b + "/d", 01777);
             make_file(b + "/d/f", 0666, other_uid, other_uid);
         }},
        {"an immutable file anybody may write",
         [](const std::string& b) {
             make_dir(b + "/d", 0777);
             make_file(b + "/d/f", 0666, user_uid, user_gid);
             // Set after the owner and mode, which can no longer be changed on an immutable inode.
             tw_test::set_inode_attrs(b + "/d/f", FS_IMMUTABLE_FL, true);
         },
         [](const std::string& b) { tw_test::set_inode_attrs(b + "/d/f", FS_IMMUTABLE_FL, false); }},
        {"the user's append-only file",
         [](const std::string& b) {
             make_dir(b + "/d", 0777);
             make_file(b + "/d/f", 0666, user_uid, user_gid);
             // Opening for write works only with O_APPEND here, so write and append get different
             // answers. Unlink and rename are refused as well.
             tw_test::set_inode_attrs(b + "/d/f", FS_APPEND_FL, true);
         },
         [](const std::string& b) { tw_test::set_inode_attrs(b + "/d/f", FS_APPEND_FL, false); }},
        {"the user's immutable directory",
         [](const std::string& b) {
             make_dir(b + "/d", 0777, user_uid, user_gid);
             make_file(b + "/d/f", 0666, user_uid, user_gid);
             // The file has to exist before this, as an immutable directory takes no new names.
             // Its content can still be written; just the set of names is frozen.
             tw_test::set_inode_attrs(b + "/d", FS_IMMUTABLE_FL, true);
         },
         [](const std::string& b) { tw_test::set_inode_attrs(b + "/d", FS_IMMUTABLE_FL, false); }},
        {"a search-only directory of another with a readable file",
         [](const std::string& b) {
             // Search without read: a known name can be opened, but the directory cannot be listed
             // by the user, and nothing in it can be created or removed.
             make_dir(b + "/d", 0711, other_uid, other_uid);
             make_file(b + "/d/f", 0644, other_uid, other_uid);
         }},
    };
}

// A new op_t value has to be added here to be tested, and needs a case in op_name, kernel_answer
// and daemon_answer.
const op_t all_ops[] = {op_t::read,   op_t::write,  op_t::append,    op_t::list,        op_t::stat,        op_t::remove,
                        op_t::rename, op_t::create, op_t::walk_read, op_t::remove_held, op_t::prove_create};

class UserFs : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tw_test::rights_unavailable(root_.path()); !why.empty()) GTEST_SKIP() << why;
        // The child runs as the user and needs search on the root; without it each request would
        // be refused there, whatever the object.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    }
    // Undoes the switch made by the judged test, even when that test fails, so later tests in this
    // process are not affected.
    void TearDown() override { tw_set_thread_credentials_enabled(true); }

    // A fresh tree of `object` for one request; its path.
    std::string fresh(const object_t& object) {
        const std::string base = root_ / std::to_string(++trees_);
        make_dir(base, 0755);
        object.build(base);
        built_.push_back({object.clear, base});
        return base;
    }

    // The directory's names, hidden ones included.
    static std::vector<std::string> names(const std::string& dir) {
        // The iterator gives no fixed order and leaves out "." and "..", so the sorted result can
        // be compared with a literal list.
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // A destructor's body runs before the members are destroyed, so the attributes are cleared
    // while root_ still exists and before its removal would stumble over them.
    ~UserFs() override {
        for (const auto& [clear, base] : built_) clear(base);
    }

    tw_test::temp_dir_t root_{"/tmp"};
    int trees_ = 0;
    // What clears each tree built: the objects are gone by the end.
    std::vector<std::pair<std::function<void(const std::string&)>, std::string>> built_;
};

// Whatever the object and the request, the daemon acting for the user gets
// the kernel's own answer to the user's own attempt, and a refusal changes
// nothing on disk.
TEST_F(UserFs, EveryRequestIsAnsweredAsTheKernelAnswersTheUsersOwnAttempt) {
    for (const object_t& object : objects()) {
        for (const op_t op : all_ops) {
            SCOPED_TRACE(std::string(object.name) + ": " + op_name(op));
            const std::string mine = fresh(object), theirs = fresh(object);
            const int kernel = kernel_answer(theirs + "/" + object.dir, object.entry, op);
            const int daemon = daemon_answer(mine + "/" + object.dir, object.entry, op);
            // Only success is compared, so EPERM on one side and EACCES on the other pass; the
            // numbers are there for the failure message.
            EXPECT_EQ(daemon == 0, kernel == 0) << "daemon " << daemon << ", kernel " << kernel;
            if (daemon != 0) {
                // Read with the test's own rights, so it works where the user may not list. It
                // would catch a "renamed" or "created" entry, or a leftover hidden name, after a
                // refusal.
                EXPECT_EQ(names(mine + "/" + object.dir), std::vector<std::string>{"f"});
            }
        }
    }
}

// Where no thread can act as the user, the daemon judges for itself, and
// never grants what the kernel refuses the user.
TEST_F(UserFs, TheJudgedRoadNeverGrantsWhatTheKernelRefuses) {
    tw_set_thread_credentials_enabled(false);
    for (const object_t& object : objects()) {
        for (const op_t op : all_ops) {
            SCOPED_TRACE(std::string(object.name) + ": " + op_name(op));
            const std::string mine = fresh(object), theirs = fresh(object);
            const int kernel = kernel_answer(theirs + "/" + object.dir, object.entry, op);
            const int judged = daemon_answer(mine + "/" + object.dir, object.entry, op);
            // The check goes one way: judging may refuse what the kernel grants, and that passes.
            if (kernel != 0) {
                EXPECT_NE(judged, 0) << "granted what the kernel refused (" << kernel << ")";
            }
        }
    }
}

// The daemon's own requests (no user) are made as the daemon, inside a
// user's scope too.
TEST_F(UserFs, NoUserActsAsTheDaemonEvenInsideAUsersScope) {
    const std::string base = root_ / "own";
    make_dir(base, 0700);
    make_file(base + "/f", 0600);
    const tw_fd_t dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(tw_user_openat(&user, dir.get(), "f", O_RDONLY));
    const tw_as_user_t scope(&user);
    // Without a scope in force the remaining checks would say nothing about behaviour inside one.
    ASSERT_EQ(scope.error(), 0);
    EXPECT_FALSE(tw_user_openat(&user, dir.get(), "f", O_RDONLY));
    EXPECT_TRUE(tw_user_openat(nullptr, dir.get(), "f", O_RDONLY));
    EXPECT_EQ(tw_user_access(nullptr, dir.get(), "f", R_OK), 0);
}

// A removal for a user takes the held file's name only: whatever another
// process put at the name after the caller's check (another file linked in,
// a directory) goes back there, untouched, and nothing hidden is left; a
// creation proof leaves nothing either.
TEST_F(UserFs, ARemovalTakesOnlyTheHeldFilesNameAndAProofLeavesNothing) {
    const std::string base = root_ / "swaps";
    make_dir(base, 0777, user_uid, user_gid);
    const tw_fd_t dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The third case is the subtle one: following the symbolic link leads to the held file's own
    // inode, so a check that follows links would take the link for the held file.
    const struct {
        const char* name;
        std::function<void(const std::string& at)> swap;
    } cases[] = {
        {"another file linked in",
         [&](const std::string& at) { ASSERT_EQ(::link((base + "/other").c_str(), at.c_str()), 0); }},
        {"a directory", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }},
        {"a link to the held file's own new name",
         [&](const std::string& at) { ASSERT_EQ(::symlink((base + "/moved").c_str(), at.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_file(base + "/f", 0644, user_uid, user_gid);
        make_file(base + "/other", 0644, user_uid, user_gid);
        const tw_fd_t held(::open((base + "/f").c_str(), O_RDONLY | O_CLOEXEC));
        // The held inode moves to "moved" and stays linked, which leaves the name "f" free for the
        // swap.
        ASSERT_EQ(::rename((base + "/f").c_str(), (base + "/moved").c_str()), 0);
        c.swap(base + "/f");
        struct stat swapped;
        // lstat records the inode of a symbolic link itself, not that of its target.
        ASSERT_EQ(::lstat((base + "/f").c_str(), &swapped), 0);
        // The proof and the removal run on the same swapped state; the second round relies on the
        // first having put everything back.
        for (const bool remove : {false, true}) {
            boost::system::error_code ec;
            if (remove) {
                tw_user_remove_held(&user, dir.get(), "f", held.get(), ec);
            } else {
                tw_user_prove_removal(&user, dir.get(), "f", held.get(), ec);
            }
            EXPECT_EQ(ec, vx::make_error_code(vx::EC_FILE_WAS_CHANGED)) << ec.message();
            struct stat now;
            ASSERT_EQ(::lstat((base + "/f").c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, swapped.st_ino) << "what was swapped in is back at the name";
            EXPECT_EQ(names(base), (std::vector<std::string>{"f", "moved", "other"}));
        }
        // Handles a file, a directory or a symbolic link alike, and removes the link without
        // touching its target. The next case needs all three names free.
        std::filesystem::remove_all(base + "/f");
        ASSERT_EQ(::unlink((base + "/moved").c_str()), 0);
        ASSERT_EQ(::unlink((base + "/other").c_str()), 0);
    }
    // The held file itself at the name: proved and left, then removed.
    make_file(base + "/f", 0644, user_uid, user_gid);
    const tw_fd_t held(::open((base + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    boost::system::error_code ec;
    tw_user_prove_removal(&user, dir.get(), "f", held.get(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(names(base), std::vector<std::string>{"f"});
    EXPECT_EQ(tw_user_prove_create(&user, dir.get()), 0);
    EXPECT_EQ(names(base), std::vector<std::string>{"f"}) << "the creation proof left nothing";
    // The proofs above left "f" in place, so the removal still finds the held file at its name.
    tw_user_remove_held(&user, dir.get(), "f", held.get(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(names(base).empty());
}

}  // namespace
