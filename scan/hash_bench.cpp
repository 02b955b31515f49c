// tw_hash_bench: how fast tw_hash_file computes both digests of a 1 GiB
// page-cached file, against the tools a user would run for the same two
// digests, and against OpenSSL's own digest rates on this machine.
//
// In one run: the median wall time of tw_hash_file over RUNS runs; the same
// for `openssl dgst -sha1` then `openssl dgst -sha256` (summed) and for
// `sha1sum` then `sha256sum` (summed); the medians of the 8192-byte rates r1
// and r256 of `openssl speed -evp sha1|sha256`, one second each per run (wall
// clock, like the rest). Every digest is checked against the tools'. Goals, printed with their outcome:
//   tw_hash_file <= 1.0 x the two openssl runs
//   tw_hash_file <= 0.5 x the two coreutils runs
//   throughput   >= 0.85 x 1/(1/r1 + 1/r256)   (one core, one pass)
// Report only: files per second for 10,000 files of 4 KiB through the hash
// worker.
//
// Environment: TW_HASH_BENCH_RUNS (default 5), TW_HASH_BENCH_DIR (default
// $TMPDIR or /tmp). Exit status 0 when every goal holds, 1 when one fails,
// 2 when a digest disagrees or a tool fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/file.h"
#include "core/inventory.h"
#include "scan/hash.h"
#include "scan/hash_worker.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::uint64_t file_size = 1ull << 30;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a shell command; returns its standard output, throws when it fails.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("popen: " + command);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe.release());
    if (status != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// The digest in a tool's output line: after "= " (openssl), else the first word.
std::string digest_of(const std::string& out) {
    const std::size_t eq = out.find("= ");
    std::string hex = eq != std::string::npos ? out.substr(eq + 2) : out.substr(0, out.find(' '));
    hex.erase(hex.find_last_not_of(" \n") + 1);
    return hex;
}

// Bytes per second of `openssl speed -evp ALG` on 8192-byte blocks.
double openssl_rate(const std::string& algorithm) {
    const std::string out =
        run("openssl speed -elapsed -evp " + algorithm + " -bytes 8192 -seconds 1 -mr 2>/dev/null");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("+F:", 0) == 0) return std::stod(line.substr(line.rfind(':') + 1));
    }
    throw std::runtime_error("no rate from openssl speed " + algorithm);
}

void write_random_file(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
        for (auto& w : block) {  // xorshift64
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::size_t n = std::min<std::uint64_t>(block.size() * 8, size - done);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write " + path);
    }
    ::close(fd);
}

tw_file_t record(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
    return tw_file_t(path, st);
}

// Files per second for `count` files of 4 KiB through the worker.
double worker_files_per_second(const std::string& dir, int count) {
    std::vector<std::shared_ptr<const tw_file_t>> files;
    const std::string data(4096, 'w');
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/small" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != 4096) throw std::runtime_error("write " + path);
        ::close(fd);
        files.push_back(std::make_shared<tw_file_t>(record(path)));
    }
    tw_inventory_t inventory(tw_inventory_t::core_only);
    tw_hash_worker_t worker(inventory.io_context());
    int answered = 0, failed = 0;
    worker.hashed.connect([&](const tw_file_key_t&, const std::exception_ptr& error, const tw_hash_set_t&) {
        ++answered;
        if (error) ++failed;
    });
    const auto start = clock_type::now();
    boost::asio::post(inventory.io_context(), [&] {
        for (const auto& f : files) worker.enqueue(f);
    });
    // The loop waits for the worker's hand-overs instead of running dry.
    const auto work = boost::asio::make_work_guard(inventory.io_context());
    while (answered < count) inventory.io_context().run_one();
    const double elapsed = seconds_since(start);
    if (failed) throw std::runtime_error(std::to_string(failed) + " small files failed");
    return count / elapsed;
}

const char* verdict(bool ok) { return ok ? "holds" : "FAILS"; }

}  // namespace

int main() {
    const char* runs_env = std::getenv("TW_HASH_BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
    const char* dir_env = std::getenv("TW_HASH_BENCH_DIR");
    const char* tmp_env = std::getenv("TMPDIR");
    std::string base = dir_env ? dir_env : tmp_env ? tmp_env : "/tmp";
    std::string dir_template = base + "/tw_hash_bench.XXXXXX";
    if (!::mkdtemp(dir_template.data())) {
        std::cerr << "mkdtemp in " << base << " failed\n";
        return 2;
    }
    const std::string dir = dir_template;
    struct cleanup_t {
        std::string dir;
        ~cleanup_t() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    try {
        const std::string path = dir + "/big";
        std::cout << "writing a 1 GiB file in " << dir << std::endl;
        write_random_file(path, file_size);
        const tw_file_t big = record(path);
        tw_hash_file(big);  // the file is read once before timing: page-cached

        std::vector<double> ours, openssl, coreutils, rates1, rates256;
        tw_hash_set_t digests;
        bool agree = true;
        for (int i = 0; i < runs; ++i) {
            auto start = clock_type::now();
            digests = tw_hash_file(big);
            ours.push_back(seconds_since(start));

            start = clock_type::now();
            const std::string o1 = digest_of(run("openssl dgst -sha1 " + path));
            const std::string o256 = digest_of(run("openssl dgst -sha256 " + path));
            openssl.push_back(seconds_since(start));

            start = clock_type::now();
            const std::string c1 = digest_of(run("sha1sum " + path));
            const std::string c256 = digest_of(run("sha256sum " + path));
            coreutils.push_back(seconds_since(start));

            // The rates are taken in every run too: on a shared machine they
            // move with the load as much as the times do.
            rates1.push_back(openssl_rate("sha1"));
            rates256.push_back(openssl_rate("sha256"));

            const std::string our1 = tw_hash_hex(digests.sha1), our256 = tw_hash_hex(digests.sha256);
            agree = agree && our1 == o1 && our1 == c1 && our256 == o256 && our256 == c256;
        }
        const double r1 = median(rates1), r256 = median(rates256);

        const double t = median(ours), t_openssl = median(openssl), t_coreutils = median(coreutils);
        const double throughput = file_size / t;
        const double limit = 1 / (1 / r1 + 1 / r256);
        const bool goal_openssl = t <= 1.0 * t_openssl;
        const bool goal_coreutils = t <= 0.5 * t_coreutils;
        const bool goal_rate = throughput >= 0.85 * limit;
        const double files_per_second = worker_files_per_second(dir, 10000);

        std::printf("runs: %d (medians of wall time, 1 GiB page-cached file)\n", runs);
        std::printf("digests agree with openssl and coreutils: %s\n", agree ? "yes" : "NO");
        std::printf("tw_hash_file:                  %.3f s (%.0f MB/s)\n", t, throughput / 1e6);
        std::printf("openssl dgst -sha1 + -sha256:  %.3f s\n", t_openssl);
        std::printf("sha1sum + sha256sum:           %.3f s\n", t_coreutils);
        std::printf("openssl speed 8192 B: sha1 %.0f MB/s, sha256 %.0f MB/s, one-pass limit %.0f MB/s\n", r1 / 1e6,
                    r256 / 1e6, limit / 1e6);
        std::printf("ratio to openssl:   %.3f (goal <= 1.0: %s)\n", t / t_openssl, verdict(goal_openssl));
        std::printf("ratio to coreutils: %.3f (goal <= 0.5: %s)\n", t / t_coreutils, verdict(goal_coreutils));
        std::printf("throughput / limit: %.3f (goal >= 0.85: %s)\n", throughput / limit, verdict(goal_rate));
        std::printf("worker, 10000 files of 4 KiB: %.0f files/s (report only)\n", files_per_second);
        if (!agree) return 2;
        return goal_openssl && goal_coreutils && goal_rate ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "tw_hash_bench: " << e.what() << '\n';
        return 2;
    }
}
