#include "ipc/packet_action.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

TEST(PacketAction, TypeAndLengthDecide) {
  struct Case {
    PacketHeader header;
    PacketAction::Kind kind;
    uint32_t number;
  } cases[] = {
      {{16, 0x12300000, 8, 0}, PacketAction::kStop, 0},
      {{100, 0, 8, 0}, PacketAction::kStop, 0},
      {{17, 0x12300000, 7, 0}, PacketAction::kIdentity, 0},
      // A header-only identity is forwarded like any other type.
      {{16, 0x12300000, 7, 0}, PacketAction::kForward, 0x123},
      {{40, 0xFFF00000, 5, 0}, PacketAction::kForward, 0xFFF},
      {{40, 0x000FFFFF, 0, 0}, PacketAction::kForward, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.type);
    const PacketAction action = ClassifyPacket(c.header);
    EXPECT_EQ(action.kind, c.kind);
    // Stop and identity rows put 0 in the number column, and it is not compared.
    if (c.kind == PacketAction::kForward) {
      EXPECT_EQ(action.pluginNumber, c.number);
    }
  }
}

TEST(PacketAction, PluginNumbersOfTargetAndPluginIdMeet) {
  EXPECT_EQ(PluginNumberOf(0x01230005),
            TargetPluginNumber({16, 0x12300000, 5, 0}));
  // The identifier's top four bits are dropped: 0xF4560000 >> 16 is 0xF456, and & 0xFFF leaves
  // 0x456.
  EXPECT_EQ(PluginNumberOf(0xF4560000), 0x456u);
}

}  // namespace
