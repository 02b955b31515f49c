// Engine option defaults of the three ways a client has files checked, and the
// handler flags whose numbers name the handler request and answer tags.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "tarnwick_client_ipc.pb.h"
#include "tests/support/wire.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Reads an unset scalar field of `m` by name through reflection, as a uint64.
uint64_t default_of(const Message& m, const char* name) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
    if (f == nullptr) {
        ADD_FAILURE() << m.GetTypeName() << " has no field " << name;
        return 0;
    }
    const Reflection* r = m.GetReflection();
    EXPECT_FALSE(r->HasField(m, f)) << name;
    switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f);
    default: ADD_FAILURE() << name << " is not a bool or unsigned field"; return 0;
    }
}

// A client scan walks whole trees and unpacks archives without a time limit;
// flows and proxies answer streamed files, so they default to a 30 s limit and
// leave archives closed. A mix-up here silently changes every verdict.
TEST(ClientOptions, EngineDefaultsOfScanFlowAndProxy) {
    // A scan request parsed with nothing but its two required fields.
    tw::ScanRequest scan;
    ASSERT_TRUE(scan.ParseFromString(tw_test::wire_t().varint(10, 3).varint(11, 1).str()));
    tw::FlowOptions flow;
    ASSERT_TRUE(flow.ParseFromString(""));
    tw::ProxyOptions proxy;
    ASSERT_TRUE(proxy.ParseFromString(""));

    const struct {
        const char* field;
        uint64_t scan, flow_and_proxy;
    } cases[] = {
        {"scan_timeout_ms", 0, 30000},
        {"archive_max_level", 8, 0},
        {"heuristic_analysis", 1, 1},
        {"packer_max_level", 8, 8},
        {"mail_max_level", 8, 8},
        {"container_max_level", 8, 8},
        {"max_compression_ratio", 500, 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_of(scan, c.field), c.scan) << "scan " << c.field;
        EXPECT_EQ(default_of(flow, c.field), c.flow_and_proxy) << "flow " << c.field;
        EXPECT_EQ(default_of(proxy, c.field), c.flow_and_proxy) << "proxy " << c.field;
        // The proxy's options are the flow's engine options, number for number.
        const FieldDescriptor* pf = proxy.GetDescriptor()->FindFieldByName(c.field);
        const FieldDescriptor* ff = flow.GetDescriptor()->FindFieldByName(c.field);
        if (pf != nullptr && ff != nullptr) {
            EXPECT_EQ(pf->number(), ff->number()) << c.field;
        }
    }

    // Only a client scan has size limits and the tracing switch.
    EXPECT_EQ(default_of(scan, "max_size_to_scan"), kNoLimit);
    EXPECT_EQ(default_of(scan, "max_size_to_extract"), kNoLimit);
    EXPECT_EQ(default_of(scan, "min_size_to_scan"), 0u);
    EXPECT_EQ(default_of(scan, "shell_trace"), 0u);
    EXPECT_EQ(scan.included_path_size(), 0);
    for (const Descriptor* d : {flow.GetDescriptor(), proxy.GetDescriptor()}) {
        EXPECT_EQ(d->FindFieldByName("shell_trace"), nullptr) << d->full_name();
        EXPECT_EQ(d->FindFieldByName("max_size_to_extract"), nullptr) << d->full_name();
    }

    // An option set that sets nothing is set 0 and only reports threats.
    EXPECT_EQ(flow.option_set(), 0u);
    const Message& actions = flow.actions();
    const Descriptor* ad = actions.GetDescriptor();
    ASSERT_EQ(ad->field_count(), 8);
    for (int i = 0; i < ad->field_count(); ++i)
        EXPECT_EQ(actions.GetReflection()->GetEnumValue(actions, ad->field(i)), vx::FILE_ACTION_REPORT)
            << ad->field(i)->name();
}

// `delete` is a C++ keyword, so the generated accessors carry a trailing
// underscore; the field itself must stay number 3 on the wire.
TEST(ClientOptions, HandlersDeleteFlagIsFieldThree) {
    tw::Handlers h;
    h.set_delete_(true);
    EXPECT_EQ(h.SerializeAsString(), std::string("\x18\x01", 2));
    EXPECT_EQ(tw::Handlers::kDeleteFieldNumber, 3);

    tw::Handlers parsed;
    ASSERT_TRUE(parsed.ParseFromString(std::string("\x18\x01", 2)));
    EXPECT_TRUE(parsed.has_delete_());
    EXPECT_TRUE(parsed.delete_());
    EXPECT_FALSE(parsed.cure());
    EXPECT_FALSE(parsed.quarantine());
}

// The handler registry turns each offered flag into the request tag
// (number + 60) it sends and the answer tag it expects back.
TEST(ClientOptions, EveryHandlerFlagNamesItsRequestAndAnswerTag) {
    const Descriptor* d = tw::Handlers::descriptor();
    ASSERT_EQ(d->field_count(), 6);
    const auto* server_tags = tw::ServerMessage::ServerMessageTag_descriptor();
    const auto* client_tags = tw::ClientMessage::ClientMessageTag_descriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        std::string op = f->name();
        for (char& ch : op)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const auto* request = server_tags->FindValueByNumber(f->number() + 60);
        const auto* answer = client_tags->FindValueByNumber(f->number() + 60);
        ASSERT_NE(request, nullptr) << f->name();
        ASSERT_NE(answer, nullptr) << f->name();
        EXPECT_EQ(request->name(), "HANDLE_" + op + "_REQUEST");
        EXPECT_EQ(answer->name(), "HANDLE_" + op + "_RESPONSE");
    }
}

}  // namespace
