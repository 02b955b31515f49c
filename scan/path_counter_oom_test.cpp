// Memory running out in the path counter ends the process with EC_NO_MEMORY.
//
// This program replaces the file-status call of the walks and the global
// allocator: the thread that looks up the file named by `doom_name` finds
// every later allocation failing. The doomed file is the last of a directory
// in listing order, far beyond the producer's full queue, so only the
// counter ever reaches it.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application.pb.h"
#include "error.pb.h"
#include "scan/internal/path_producer.h"
#include "tarnwick_client_ipc.pb.h"
#include "tests/support/debug_scan_log.h"
#include "tests/support/test_util.h"

namespace {

std::atomic<const char*> doom_name{nullptr};
thread_local bool doomed = false;

}  // namespace

extern "C" int fstatat(int dir_fd, const char* name, struct stat* st, int flags) noexcept {
    using real_t = int (*)(int, const char*, struct stat*, int);
    static const auto real = reinterpret_cast<real_t>(::dlsym(RTLD_NEXT, "fstatat"));
    const char* doom = doom_name.load();
    if (doom != nullptr && std::strcmp(name, doom) == 0) doomed = true;
    return real(dir_fd, name, st, flags);
}

// GCC takes the replacement pair below for a mismatch: it sees free() on what
// an operator new returned, not that this operator new is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (doomed) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Libraries built apart from this program pair the sanitizer's allocator
// with this one's; both end in malloc and free.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace {

TEST(PathCounter, RunningOutOfMemoryEndsTheProcessWithNoMemory) {
    tw_test::temp_dir_t dir;
    for (int i = 0; i < 400; ++i) tw_test::write_file(dir / ("f" + std::to_string(i)), "x");
    // The last name the walk will meet: the directory lists in the same
    // order as long as nothing changes in it.
    std::string last;
    DIR* listing = ::opendir(dir.path().c_str());
    ASSERT_NE(listing, nullptr);
    while (const struct dirent* e = ::readdir(listing))
        if (e->d_name[0] == 'f') last = e->d_name;
    ::closedir(listing);

    const tw_test::child_result_t result = tw_test::run_in_child([&] {
        tw_test::debug_scan_log_t log;
        doom_name = last.c_str();
        tw::ScanRequest request;
        request.add_included_path(dir.path());
        request.set_origin(vx::APP_OTHER);
        request.set_origin_pid(1);
        tw_path_producer_t producer(log.inventory().io_context(), *log, request, 0, [] {});
        // The counter ends the process; returning from here would exit with 0.
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }, 120000);
    EXPECT_TRUE(result.exited) << "signal " << result.status << "\n" << result.err;
    EXPECT_EQ(result.status, vx::EC_NO_MEMORY) << result.err;
}

}  // namespace
