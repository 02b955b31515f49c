// This binary names no extension and includes none of the files that declare
// them, only the hubd envelope, as a link-time check: the generated classes
// must register every extension when the program loads, or the engine's
// information in an appinfo entry would silently land among unknown fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "hubd_tarnwick_ipc.pb.h"
#include "tests/support/wire.h"

namespace gp = google::protobuf;
using tw_test::len;
using tw_test::num;

namespace {

TEST(ExtensionRegistration, EnvelopeParsesExtensionsOfUnreferencedFiles) {
    const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
    const gp::FieldDescriptor* se_info = pool->FindExtensionByName("vx.se_info");
    const gp::FieldDescriptor* gridd_info = pool->FindExtensionByName("vx.gridd_info");
    ASSERT_NE(se_info, nullptr);
    ASSERT_NE(gridd_info, nullptr);

    const std::string se = len(5, "core-A");
    vx::Hubd2TarnwickMessage m;
    ASSERT_TRUE(m.ParseFromString(num(1, 4) + len(6, len(2, se) + num(1000, 2) + num(1001, 1)) +
                                  len(6, len(52, len(1, se)) + num(1000, 52) + num(1001, 2))));
    ASSERT_EQ(m.appinfo_size(), 2);

    const vx::AppInfo& engine = m.appinfo(0);
    EXPECT_TRUE(engine.unknown_fields().empty());
    ASSERT_TRUE(engine.GetReflection()->HasField(engine, se_info));
    const gp::Message& se_msg = engine.GetReflection()->GetMessage(engine, se_info);
    EXPECT_EQ(se_msg.GetReflection()->GetString(se_msg, se_msg.GetDescriptor()->FindFieldByName("core_fingerprint")),
              "core-A");

    const vx::AppInfo& grid = m.appinfo(1);
    EXPECT_TRUE(grid.unknown_fields().empty());
    ASSERT_TRUE(grid.GetReflection()->HasField(grid, gridd_info));
    const gp::Message& g = grid.GetReflection()->GetMessage(grid, gridd_info);
    const gp::Message& adaptor =
        g.GetReflection()->GetMessage(g, g.GetDescriptor()->FindFieldByName("se_adaptor_info"));
    EXPECT_EQ(adaptor.GetReflection()->GetString(adaptor, adaptor.GetDescriptor()->FindFieldByName("core_fingerprint")),
              "core-A");
}

}  // namespace
