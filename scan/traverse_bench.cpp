// What a walk costs per file on a wide tree and on a tree far deeper than the
// directories a walk holds open, where every level it closed on the way down
// is opened again, name by name from the nearest level still open, when the
// walk returns to it. Both walks, as root. The symlink traversal also walks
// one very wide directory at a long path, where what it keeps per directory
// met shows in the process's peak resident size (`peak_rss_mib`: run that
// case alone, --benchmark_filter=Flat, for a figure of its own). The
// symlink traversal runs both without a meter (root's scans) and with one
// that a charging side settles as it grows (a user's); a metered walk also
// shows what it keeps of what it met, measured (the allocator's bytes in use
// while the walk lives, less before it) beside what its meter says
// (`kept_measured_kib`, `kept_charged_kib`), on the flat tree and on a tree
// of links to files and directories elsewhere.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/credentials.h"
#include "scan/internal/traverse.h"
#include "scan/path_filter.h"
#include "tests/support/debug_scan_log.h"
#include "tests/support/test_util.h"

namespace {

// `depth` levels of `width` directories each, the first of which goes on
// down; every directory holds `files` files, named with `name_size` bytes
// at least.
class bench_tree_t {
public:
    bench_tree_t(int depth, int width, int files, std::size_t name_size = 0) : name_(name_size, 'n') {
        std::string level = dir_.path() + "/t";
        for (int d = 0; d < depth; ++d) {
            std::filesystem::create_directory(level);
            for (int w = 1; w < width; ++w) fill(level + "/w" + std::to_string(w), files, true);
            fill(level, files, false);
            level += "/d";
        }
    }
    std::string root() const { return dir_.path() + "/t"; }
    std::size_t files() const { return files_; }
    // Where the directories that links reach lie: none here.
    std::string elsewhere() const { return {}; }

private:
    void fill(const std::string& dir, int files, bool make) {
        if (make) std::filesystem::create_directory(dir);
        for (int f = 0; f < files; ++f) tw_test::write_file(dir + "/" + name_ + "f" + std::to_string(f), "x");
        files_ += static_cast<std::size_t>(files);
    }
    tw_test::temp_dir_t dir_;
    const std::string name_;
    std::size_t files_ = 0;
};

// `width` directories of one file each, side by side in one directory whose
// path is `path_bytes` bytes long.
class flat_tree_t {
public:
    flat_tree_t(std::size_t path_bytes, int width) {
        std::string at = dir_.path() + "/t";
        std::filesystem::create_directory(at);
        root_ = at;
        while (at.size() + 1 < path_bytes) {
            at += "/" + std::string(std::min<std::size_t>(200, path_bytes - at.size() - 1), 'n');
            std::filesystem::create_directory(at);
        }
        for (int w = 0; w < width; ++w) {
            const std::string sub = at + "/w" + std::to_string(w);
            std::filesystem::create_directory(sub);
            tw_test::write_file(sub + "/f", "x");
        }
        files_ = static_cast<std::size_t>(width);
    }
    std::string root() const { return root_; }
    std::size_t files() const { return files_; }
    std::string elsewhere() const { return {}; }

private:
    tw_test::temp_dir_t dir_;
    std::string root_;
    std::size_t files_ = 0;
};

// `count` links in one directory to files, each in a directory of its own
// elsewhere, and as many links to directories elsewhere of one file each:
// the walk keeps each named file and each directory waiting its turn.
class links_tree_t {
public:
    explicit links_tree_t(int count) {
        const std::string at = dir_.path() + "/t";
        std::filesystem::create_directory(at);
        root_ = at;
        for (int i = 0; i < count; ++i) {
            const std::string named = dir_.path() + "/named" + std::to_string(i);
            std::filesystem::create_directory(named);
            tw_test::write_file(named + "/a-file-that-a-link-names", "x");
            std::filesystem::create_symlink(named + "/a-file-that-a-link-names", at + "/f" + std::to_string(i));
            const std::string later = elsewhere() + "directory-waiting-its-turn-" + std::to_string(i);
            std::filesystem::create_directories(later);
            tw_test::write_file(later + "/f", "x");
            std::filesystem::create_symlink(later, at + "/d" + std::to_string(i));
        }
        files_ = 2 * static_cast<std::size_t>(count);
    }
    std::string root() const { return root_; }
    std::size_t files() const { return files_; }
    std::string elsewhere() const { return dir_.path() + "/elsewhere/"; }

private:
    tw_test::temp_dir_t dir_;
    std::string root_;
    std::size_t files_ = 0;
};

const tw_credentials_t root_user(0, 0, {});

std::uint64_t allocated() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

enum walk_kind_t { plain, follow, metered };

template <typename tree_t>
void walk(benchmark::State& state, const tree_t& tree, walk_kind_t kind) {
    tw_test::debug_scan_log_t log;
    const tw_path_filter_t filter({tree.root()}, {});
    std::size_t handed = 0;
    // The most the walk kept, measured and as its meter said: at its end,
    // or once when it takes the first directory it queued elsewhere (the
    // queue then full, the root's listing ended).
    std::uint64_t before = 0, measured = 0, charged = 0;
    tw_walk_meter_t* meter = nullptr;
    const std::string elsewhere = tree.elsewhere();
    bool sampled_elsewhere = elsewhere.empty();
    const auto sample = [&] {
        const std::uint64_t now = allocated();
        if (now - before > measured) {
            measured = now - before;
            charged = meter->level();
        }
    };
    const tw_path_callback_t callback = [&](const boost::filesystem::path& path, const struct stat&) {
        ++handed;
        if (meter == nullptr || sampled_elsewhere || path.native().compare(0, elsewhere.size(), elsewhere) != 0) return;
        sampled_elsewhere = true;
        sample();
    };
    for (auto _ : state) {
        if (kind == plain) {
            tw_walk_paths(filter, &root_user, *log, callback);
        } else if (kind == follow) {
            tw_traverse_symlinks(filter, &root_user, *log, callback);
        } else {
            // Settled at each step it grows, as the scan's charging side does.
            tw_walk_meter_t walk_meter([&] { walk_meter.settled(walk_meter.level()); });
            meter = &walk_meter;
            sampled_elsewhere = elsewhere.empty();
            before = allocated();
            {
                tw_symlink_traverse_t traverse(filter, &root_user, *log, callback, {}, meter);
                traverse.run(tree.root());
                sample();
            }
            meter = nullptr;
        }
    }
    if (handed != tree.files() * state.iterations()) state.SkipWithError("a file was not handed on");
    state.SetItemsProcessed(static_cast<std::int64_t>(handed));
    if (kind == metered) {
        state.counters["kept_measured_kib"] = static_cast<double>(measured) / 1024;
        state.counters["kept_charged_kib"] = static_cast<double>(charged) / 1024;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// 1,000 levels, each with a side directory: far past the bound.
const bench_tree_t& deep() {
    static const bench_tree_t tree(1000, 2, 4);
    return tree;
}
// 10 levels of 100 directories: well inside it.
const bench_tree_t& wide() {
    static const bench_tree_t tree(10, 100, 4);
    return tree;
}

// 20,000 directories of one file each at a path of 3,600 bytes.
const flat_tree_t& flat() {
    static const flat_tree_t tree(3600, 20000);
    return tree;
}

// 200 levels of 600 files with long names each: what the walk keeps of the
// levels it closed shows in the process's peak memory (run it alone:
// the peak is the process's).
const bench_tree_t& deep_and_full() {
    static const bench_tree_t tree(200, 1, 600, 120);
    return tree;
}

// 5,000 links to files elsewhere and 5,000 to directories elsewhere.
const links_tree_t& links() {
    static const links_tree_t tree(5000);
    return tree;
}

void BM_PlainWalkDeepAndFull(benchmark::State& state) { walk(state, deep_and_full(), plain); }
void BM_PlainWalkDeep(benchmark::State& state) { walk(state, deep(), plain); }
void BM_PlainWalkWide(benchmark::State& state) { walk(state, wide(), plain); }
void BM_SymlinkTraversalDeep(benchmark::State& state) { walk(state, deep(), follow); }
void BM_SymlinkTraversalWide(benchmark::State& state) { walk(state, wide(), follow); }
void BM_SymlinkTraversalFlatAtALongPath(benchmark::State& state) { walk(state, flat(), follow); }
void BM_SymlinkTraversalLinksElsewhere(benchmark::State& state) { walk(state, links(), follow); }
void BM_MeteredSymlinkTraversalDeep(benchmark::State& state) { walk(state, deep(), metered); }
void BM_MeteredSymlinkTraversalWide(benchmark::State& state) { walk(state, wide(), metered); }
void BM_MeteredSymlinkTraversalFlatAtALongPath(benchmark::State& state) { walk(state, flat(), metered); }
void BM_MeteredSymlinkTraversalLinksElsewhere(benchmark::State& state) { walk(state, links(), metered); }

BENCHMARK(BM_PlainWalkDeepAndFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWalkDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWalkWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymlinkTraversalDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymlinkTraversalWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymlinkTraversalFlatAtALongPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymlinkTraversalLinksElsewhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeteredSymlinkTraversalDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeteredSymlinkTraversalWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeteredSymlinkTraversalFlatAtALongPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeteredSymlinkTraversalLinksElsewhere)->Unit(benchmark::kMillisecond);

}  // namespace
