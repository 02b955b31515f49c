// What every fuzz target shares: a log that takes every line and keeps
// nothing (so that neither the early buffer nor a console grows across
// millions of inputs), and the rewrite that keeps a configuration under test
// away from the machine's files.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/stubs/common.h>

#include "cf/log.h"
#include "tarnwick_config.pb.h"

namespace tw_fuzz {

class null_log_t : public cf_log_t {
public:
    null_log_t() : cf_log_t({}, {}) {}
    void open() override {}
    void write(int, const std::string&) override {}
    void write_tagged(const std::string&, int, const std::string&) override {}
    void out_of_memory() noexcept override {}
};

// Installs the null log once per process, and silences protobuf's own
// complaints about the inputs that fail to parse.
inline void quiet_log() {
    static const bool installed = [] {
        cf_log_install(std::make_shared<null_log_t>());
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)installed;
}

// A configuration as hubd may send it, except that its log keeps the
// installed sink: a fuzzed FILE path would write wherever it points, a fuzzed
// syslog setting would flood the machine's log, and the default console log
// would flood the fuzzer's output.
inline void keep_log_local(vx::TarnwickConfig& config) {
    config.mutable_actual_log()->set_type(vx::Log::AUTO);
    config.mutable_actual_log()->clear_path();
}

}  // namespace tw_fuzz
