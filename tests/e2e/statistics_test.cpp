// The statistics document as the real core posts it, after known activity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "tests/e2e/core_process.h"
#include "tests/probe/probe_session.h"

namespace vz::vztest {
namespace {

// The statistics documents a probe received through Write, in order.
std::vector<std::string> StatisticsDocuments(const CoreSandbox& sandbox,
                                             const std::string& probe) {
  std::vector<std::string> documents;
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, probe), "Write-data ")) {
    std::string text = FromHex(line.substr(std::strlen("Write-data ")));
    if (StartsWith(text, "<?xml ?><kDVR><Statistics ")) {
      documents.push_back(text);
    }
  }
  return documents;
}

// The start tag that begins with `start` ("<Queue ", "<Plugin ID=\"65536\""),
// or empty.
std::string Tag(const std::string& document, const std::string& start) {
  const std::size_t at = document.find(start);
  if (at == std::string::npos) return "";
  return document.substr(at, document.find('>', at) - at + 1);
}

// The value of attribute `name` in `tag`, or nullopt.
std::optional<std::string> Attribute(const std::string& tag,
                                     const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  return tag.substr(from, tag.find('"', from) - from);
}

uint64_t Number(const std::string& tag, const std::string& name) {
  const std::optional<std::string> value = Attribute(tag, name);
  return value ? std::strtoull(value->c_str(), nullptr, 10) : ~uint64_t{0};
}

const char kPoster[] = "<Plugin ID=\"65536\"";
const char kSlow[] = "<Plugin ID=\"131072\"";

// poster.so posts five events that slow.so keeps (and gives back at its
// Close), each Write of them taking 200 ms, and sends two blocks to the
// supervisor, which sends it three packets; core.xml cannot be saved, since
// a directory stands where its pending file goes; stats.so takes the
// statistics document, memory.so the memory-status document only.
class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.WriteFile(sandbox_.workDir() + "/core.xml",
                       "<kDVR><Statistics IntervalMs=\"1000\"/></kDVR>");
    ASSERT_EQ(mkdir((sandbox_.workDir() + "/core.xml.pending").c_str(), 0755),
              0);
    sandbox_.AddProbe("memory.so", "id 0x40000\nevents 1\nmask 3 0x02000010\n");
    sandbox_.AddProbe("poster.so",
                      "id 0x10000\n"
                      "on Open repeat 5 post 8 0 hello\n"
                      "on Open repeat 2 send hello\n");
    sandbox_.AddProbe("slow.so",
                      "id 0x20000\nevents 1\nmask 4 0xFEFFFFFF\n"
                      "keep 1 Write\non Write sleep 200\n"
                      "on Close release\n");
    sandbox_.AddProbe("stats.so", "id 0x30000\nevents 1\nmask 3 0x02000020\n");
  }

  CoreSandbox sandbox_;
};

TEST_F(StatisticsTest, CountsWhatThePluginsAndTheCoreDid) {
  CoreProcess core(sandbox_, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  const std::string packet = SupervisorPacket(9, 1u << 20, "ping");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(SendToCore(core.supervisor(), packet));

  // One document that shows all five slow Writes, then another after it:
  // its longest Write starts again from 0.
  std::vector<std::string> documents;
  std::size_t settled = 0;
  ASSERT_TRUE(Eventually([&] {
    documents = StatisticsDocuments(sandbox_, "stats.so");
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (Number(Tag(documents[i], kSlow), "Writes") == 5 &&
          Number(Tag(documents[i], kPoster), "PacketsForwarded") == 3) {
        settled = i;
        return i + 1 < documents.size();
      }
    }
    return false;
  })) << core.Output();
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(core.Stop(), 0) << core.Errors();
  const std::string& document = documents[settled];
  const std::string& next = documents[settled + 1];

  // Attribute by attribute: each tag's value, or, for times, a range.
  struct Exact {
    std::string tag;
    std::string name;
    std::string value;
  } exact[] = {
      {"<Statistics ", "ID", "-2147483648"},
      {"<Statistics ", "Version", VZ_VERSION_TEXT},
      {"<Statistics ", "IntervalMs", "1000"},
      {"<Console ", "LinesDropped", "0"},
      {"<Memory ", "Throttling", "0"},
      {"<Supervisor ", "PacketsReceived", "4"},  // the identity, three packets
      {"<Supervisor ", "BytesReceived",
       std::to_string(IdentityPacket().size() + 3 * packet.size())},
      {"<Supervisor ", "PacketsSent", "2"},
      {"<Supervisor ", "BytesSent", "10"},
      {"<Supervisor ", "SendsRefused", "0"},
      {"<Save ", "File", "core.xml"},
      {"<Save ", "Reason", "create error 21 (Is a directory)"},
      {kPoster, "Name", "poster"},
      {kPoster, "File", "poster.so"},
      {kPoster, "Posted", "5"},
      {kPoster, "RefusedBound", "0"},
      {kPoster, "RefusedThrottling", "0"},
      {kPoster, "Sends", "2"},
      {kPoster, "PacketsForwarded", "3"},
      {kPoster, "Writes", "0"},
      // Five events, and the settings document and plugin report through
      // IOCTL.
      {kSlow, "Deliveries", "7"},
      {kSlow, "Writes", "5"},
      {kSlow, "BlocksKept", "5"},
      {kSlow, "Stalls", "0"},
      {kSlow, "Posted", "0"},
  };
  for (const Exact& e : exact) {
    EXPECT_EQ(Attribute(Tag(document, e.tag), e.name), e.value)
        << e.tag << " " << e.name << "\n"
        << document;
  }
  struct Range {
    std::string tag;
    std::string name;
    uint64_t low;
    uint64_t high;
  } ranges[] = {
      {"<Statistics ", "Time", uint64_t(now) - 30, uint64_t(now)},
      {"<Statistics ", "UptimeMs", 1000, 60000},
      {"<Save ", "Time", uint64_t(now) - 30, uint64_t(now)},
      {"<Queue ", "Events", 0, 10},
      {"<Queue ", "Dropped", 0, 0},
      {"<Memory ", "LimitBytes", 1, 0xC0000000u},
      // Five sleeps of 200 ms, each read on a clock of a few ms a tick.
      {kSlow, "WriteTimeUs", 950'000, 1'400'000},
  };
  for (const Range& r : ranges) {
    const uint64_t value = Number(Tag(document, r.tag), r.name);
    EXPECT_GE(value, r.low) << r.tag << " " << r.name;
    EXPECT_LE(value, r.high) << r.tag << " " << r.name;
  }
  // The longest Write shows in a document up to the settled one, and not in
  // the one after: it counts since the last document.
  uint64_t longest = 0;
  for (std::size_t i = 0; i <= settled; ++i) {
    longest =
        std::max(longest, Number(Tag(documents[i], kSlow), "WriteLongestUs"));
  }
  EXPECT_GE(longest, 190'000u);
  EXPECT_LE(longest, 300'000u);
  EXPECT_EQ(Attribute(Tag(next, kSlow), "WriteLongestUs"), "0");
  EXPECT_GT(Number(Tag(next, "<Statistics "), "UptimeMs"),
            Number(Tag(document, "<Statistics "), "UptimeMs"));
  // The highest queue depth counts since the last document: the first ones
  // saw the posts and the start's log lines.
  EXPECT_GE(Number(Tag(documents[0], "<Queue "), "EventsHighest"), 1u);

  // plugins.xml was saved: core.xml's is the only failed save.
  EXPECT_EQ(document.find("<Save ", document.find("<Save ") + 1),
            std::string::npos);
  // One Plugin element per plugin, in list order, and the document's end.
  const std::size_t memory = document.find("<Plugin ID=\"262144\"");
  const std::size_t poster = document.find(kPoster);
  const std::size_t slow = document.find(kSlow);
  const std::size_t stats = document.find("<Plugin ID=\"196608\"");
  EXPECT_LT(memory, poster);
  EXPECT_LT(poster, slow);
  EXPECT_LT(slow, stats);
  EXPECT_NE(stats, std::string::npos);
  EXPECT_TRUE(document.ends_with(" /></Statistics></kDVR>")) << document;
}

TEST_F(StatisticsTest, ReachesOnlyItsSubscribersAsAStatusEventOfTheCore) {
  CoreProcess core(sandbox_, {.terminal = true, .supervisorPipe = true});
  ASSERT_TRUE(SendToCore(core.supervisor(), IdentityPacket()));
  ASSERT_TRUE(core.WaitForOutput("successfully started", kLongWait));
  std::vector<std::string> documents;
  ASSERT_TRUE(Eventually([&] {
    documents = StatisticsDocuments(sandbox_, "stats.so");
    return documents.size() >= 2;
  }));
  EXPECT_EQ(core.Stop(), 0);

  const std::optional<ProbeCall> call =
      CallWithData(ProbeLog(sandbox_, "stats.so"), "Write", documents[0]);
  ASSERT_TRUE(call);
  const _WriteParmsIn in = call->In<_WriteParmsIn>();
  EXPECT_EQ(in.kinds, 0x004u);
  EXPECT_EQ(in.class_, VZ_CLASS_STATISTICS);
  EXPECT_EQ(in.source, 0x80000000u);
  EXPECT_EQ(in.length, documents[0].size());
  // The memory-status document's subscriber gets that one only; the
  // statistics' subscriber gets no memory-status document. (Both also get
  // poster.so's events of class 0, which every word matches.)
  auto documentsOf = [&](const std::string& probe) {
    std::vector<std::string> found;
    for (const std::string& line :
         LinesStarting(ProbeLog(sandbox_, probe), "Write-data ")) {
      std::string text = FromHex(line.substr(std::strlen("Write-data ")));
      if (StartsWith(text, "<?xml")) found.push_back(text);
    }
    return found;
  };
  const std::vector<std::string> memory = documentsOf("memory.so");
  ASSERT_FALSE(memory.empty());
  for (const std::string& text : memory) {
    EXPECT_TRUE(StartsWith(text, "<?xml ?><kDVR><Memory ")) << text;
  }
  for (const std::string& text : documentsOf("stats.so")) {
    EXPECT_TRUE(StartsWith(text, "<?xml ?><kDVR><Statistics ")) << text;
  }
}

}  // namespace
}  // namespace vz::vztest
