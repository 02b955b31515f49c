// Costs of the result cache at a realistic size: a report hit (lookup, move
// to the front, partial parse, limit check), a digest hit, and a report store
// that evicts one entry, on a cache holding about 50 000 entries.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "core/inventory.h"
#include "scan/cache.h"
#include "tests/support/test_inventory.h"

namespace {

constexpr std::uint64_t entries = 50000;

vx::ScanReport typical_report() {
    vx::ScanReport r;
    r.set_object("/home/user/Downloads/archive.zip");
    r.set_size(123456);
    r.set_heuristic_analysis(true);
    r.set_scan_timeout_ms(30000);
    r.set_core_fingerprint(std::string(16, '\x5a'));
    r.mutable_archive()->set_type(vx::SE_ARCHIVE);
    r.mutable_archive()->set_name("ZIP");
    for (int i = 0; i < 3; ++i) {
        vx::ScanReport* item = r.add_item();
        item->set_object("doc" + std::to_string(i) + ".txt");
        item->set_size(4096);
    }
    return r;
}

// An inventory configured with a bound that holds `entries` reports and
// digests, and a cache filled to it. Everything runs inside the loop, where
// the cache's operations belong.
struct filled_cache_t {
    filled_cache_t() {
        char dir_template[] = "/tmp/tw-cache-bench-XXXXXX";
        dir = mkdtemp(dir_template);
        vx::ScanReport stored = typical_report();
        stored.clear_object();
        const std::uint64_t one = stored.ByteSizeLong() + 20 + tw_cache_t::entry_overhead;
        run([&] {
            auto config = tw_test::test_config(dir);
            config->set_max_cache_size(static_cast<std::uint32_t>(entries * one));
            inventory->set_core_fingerprint(std::string(16, '\x5a'));
            inventory->set_config(std::move(config));
            for (std::uint64_t ino = 0; ino < entries; ++ino) {
                cache.put_report({1, ino}, 100, 150, typical_report());
                cache.put_sha1({1, ino}, 100, 150, std::string(20, static_cast<char>(ino)));
            }
        });
    }
    ~filled_cache_t() { std::filesystem::remove_all(dir); }

    template <class Fn>
    void run(Fn fn) {
        boost::asio::post(inventory->io_context(), fn);
        inventory->io_context().restart();
        inventory->io_context().run();
    }

    std::string dir;
    std::unique_ptr<tw_inventory_t> inventory = tw_test::make_test_inventory();
    tw_cache_t cache{*inventory};
};

void BM_ReportHit(benchmark::State& state) {
    filled_cache_t f;
    tw::ScanRequest options;
    f.run([&] {
        std::uint64_t ino = 0;
        for (auto _ : state) {
            auto r = f.cache.report({1, ino++ % entries}, 100, options);
            benchmark::DoNotOptimize(r);
        }
    });
}
BENCHMARK(BM_ReportHit);

void BM_Sha1Hit(benchmark::State& state) {
    filled_cache_t f;
    f.run([&] {
        std::uint64_t ino = 0;
        for (auto _ : state) {
            auto r = f.cache.get_sha1({1, ino++ % entries}, 100);
            benchmark::DoNotOptimize(r);
        }
    });
}
BENCHMARK(BM_Sha1Hit);

// Each store is a new key, so each one evicts the least recently used entry.
void BM_StoreEvictingOne(benchmark::State& state) {
    filled_cache_t f;
    const vx::ScanReport report = typical_report();
    f.run([&] {
        std::uint64_t ino = entries;
        for (auto _ : state) f.cache.put_report({2, ino++}, 100, 150, report);
    });
}
BENCHMARK(BM_StoreEvictingOne);

}  // namespace
