// Cost of a disabled log line (the level test alone) and throughput of the
// file sink, single-threaded and with several threads sharing the log.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "cf/log.h"
#include "cf/log_sinks.h"

namespace {

void BM_DisabledLine(benchmark::State& state) {
    cf_log_level = CF_ERROR;
    int i = 0;
    for (auto _ : state) {
        CF_LOG(CF_DEBUG, "value " << i << " of " << std::string("text"));
        benchmark::DoNotOptimize(i);
        ++i;
    }
}
BENCHMARK(BM_DisabledLine);
BENCHMARK(BM_DisabledLine)->Threads(4);

// Installs (once) a file sink on an unlinked temporary file.
void install_file_sink() {
    static const bool installed = [] {
        char path[] = "/tmp/tw-log-bench-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return false;
        ::unlink(path);
        cf_log_install(std::make_shared<cf_file_log_t>(fd, true));
        return true;
    }();
    if (!installed) std::abort();
}

void BM_FileSinkLine(benchmark::State& state) {
    install_file_sink();
    cf_log_level = CF_INFO;
    int i = 0;
    for (auto _ : state) {
        CF_LOG(CF_INFO, "Server client 0x" << std::hex << i << " scanned /usr/share/doc/file" << std::dec << i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkLine);
BENCHMARK(BM_FileSinkLine)->Threads(4);

}  // namespace
