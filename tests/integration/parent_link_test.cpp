// The real binary with a parent on the other end of its socket: identification, packets for a
// plugin and back, and the stop packet.
#include "tests/integration/core_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t KIND_IDENTIFICATION = 7;
constexpr uint32_t KIND_STOP = 8;

const std::string STARTED = std::string("successfully started core version ") + CORE_VERSION;

/// Plays the parent's identification until the core has opened its plugins (`stem` Open).
/// The core waits for it once, with no memory of a packet sent before its wait began, so the
/// parent repeats the packet until the plugins are opened: no test sits out the ten seconds.
testing::AssertionResult IdentifyUntilOpened(CoreProcess& core, const std::string& stem)
{
    const std::string identity("zorover-test\0"
                               "1.2.3",
                               18);
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!core.SendPacket(BuildPacket(0, KIND_IDENTIFICATION, 0, identity))) {
            return testing::AssertionFailure() << "cannot send\n" << core.Diagnostics();
        }
        if (core.WaitForJournal(stem + " Open", 50ms)) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "plugins never opened\n" << core.Diagnostics();
}

StartOptions WithParent()
{
    StartOptions options;
    options.withParent = true;
    return options;
}

TEST(ParentLink, IdentificationIsNamedInTheStatusReport)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    core.Start(WithParent());
    ASSERT_TRUE(IdentifyUntilOpened(core, "ipc"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    EXPECT_NE(core.ReadWorkFile("plugins.xml")
                  .find(R"(<Library Name="zorover" Filename="zorover-test" Version="1.2.3" />)"),
              std::string::npos)
        << core.ReadWorkFile("plugins.xml");
}

// A packet goes to the plugin whose module number (id bits 16 to 27) is in target bits 20 to 31;
// the plugin sends it straight back through the core.
TEST(ParentLink, PacketReachesItsPluginAndTheAnswerReachesTheParent)
{
    CoreProcess core;
    core.AddPlugin("other.so", "id 0x4560000\nreply_ipc 1\n");
    core.AddPlugin("ipc.so", "id 0x1230000\nreply_ipc 1\n");
    core.Start(WithParent());
    ASSERT_TRUE(IdentifyUntilOpened(core, "ipc"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();

    const auto packet = BuildPacket(0x12300000u | 0xABCDu, 5, 0x5A5A, "ping");
    ASSERT_TRUE(core.SendPacket(packet));
    const auto answer = core.ReceivePacket();
    ASSERT_TRUE(answer) << core.Diagnostics();
    EXPECT_EQ(*answer, packet);
    EXPECT_TRUE(core.WaitForJournal("ipc IOCTL")) << core.Diagnostics();
    const auto journal = core.Journal();
    for (const auto& entry : journal) {
        if (entry.call == "IOCTL" && entry.Field("cmd") == "4") {
            EXPECT_EQ(entry.stem, "ipc") << entry.line;
            EXPECT_EQ(entry.Field("len"), "20");
            EXPECT_EQ(entry.Field("target"), "0x1230ABCD");
            EXPECT_EQ(entry.Field("kind"), "5");
            EXPECT_EQ(entry.Field("word"), "0x5A5A");
        }
    }
}

// The stop packet stops the core at once: status 0, and no pause as after a lost parent.
TEST(ParentLink, StopPacketStopsTheCore)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    core.Start(WithParent());
    ASSERT_TRUE(IdentifyUntilOpened(core, "ipc"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();

    ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");
    EXPECT_EQ(core.Output().find("sleeping for one minute"), std::string::npos)
        << core.Diagnostics();
}

} // namespace
} // namespace coretest
