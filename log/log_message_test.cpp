/*
 * Checks IsLogEvent against blocks that each lack one of its three conditions, and against blocks
 * with extra bits set.
 */
#include "log/log_message.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

TEST(IsLogEvent, NeedsSourceLogKindAndLogClass) {
  // One shared bit is enough for kinds, so 0x41 passes; class 0x01000000 fails because the high
  // bit alone does not count.
  const struct {
    uint32_t source, kinds, class_;
    bool log;
  } cases[] = {
      {1, 0x40, 0x01000002u, true},  {1, 0x41, 0x00000002u, true},
      {1, 0xFFFFFFFFu, 0x2u, true},  {0, 0x40, 0x01000002u, false},
      {1, 0x20, 0x01000002u, false}, {1, 0x40, 0x01000001u, false},
      {1, 0x40, 0x01000000u, false},
  };
  for (const auto& c : cases) {
    _EventParmsIn event{};
    event.source = c.source;
    event.kinds = c.kinds;
    event.class_ = c.class_;
    EXPECT_EQ(IsLogEvent(event), c.log)
        << std::hex << c.source << " " << c.kinds << " " << c.class_;
  }
}

}  // namespace
