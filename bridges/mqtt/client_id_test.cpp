#include "client_id.h"

#include <gtest/gtest.h>

namespace vzmqtt {
namespace {

TEST(BridgeClientId, FitsThePortableLengthAndKeepsWhatReadsWell) {
  const struct {
    const char* prefix;
    const char* host;
    const char* begins;
  } kCases[] = {
      {"vuzozor", "rec-1", "vuzozor-rec-1-"},
      {"vz", "rec-1", "vz-rec-1-"},
      // Only letters, digits and '-' are kept: what every broker takes.
      {"site/a", "r%2Bc", "sitea-r2Bc-"},
      // A long host keeps the room the prefix leaves.
      {"vuzozor", "recorder-basement-17.example", "vuzozor-recor"},
      {"a-very-long-prefix", "rec-1", "a-very--rec-1-"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    const std::string id = DefaultClientId(c.prefix, c.host, "/srv/vz");
    EXPECT_LE(id.size(), kPortableClientIdBytes) << id;
    EXPECT_EQ(id.rfind(c.begins, 0), 0u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ-"),
              std::string::npos)
        << id;
  }
}

TEST(BridgeClientId, TheSameServerAndFolderGiveTheSameIdOthersAnother) {
  const std::string id = DefaultClientId("vuzozor", "rec-1", "/srv/a");
  EXPECT_EQ(id, DefaultClientId("vuzozor", "rec-1", "/srv/a"));
  EXPECT_NE(id, DefaultClientId("vuzozor", "rec-1", "/srv/b"));
  EXPECT_NE(id, DefaultClientId("vuzozor", "rec-2", "/srv/a"));
  EXPECT_NE(id, DefaultClientId("vuzozo", "rrec-1", "/srv/a"));
  // Hosts that differ only beyond the part kept still differ by the hash.
  EXPECT_NE(DefaultClientId("vuzozor", "recorder-basement-17", "/srv/a"),
            DefaultClientId("vuzozor", "recorder-basement-18", "/srv/a"));
}

}  // namespace
}  // namespace vzmqtt
