/*
 * Checks the media plugins' settings parsers, the frame header check and the segment file names
 * from literal input, without files, plugins or a running pipeline. The settings tests pass XML
 * text to the Parse functions and look at the returned values or at the reason for a refusal. The
 * frame test builds a block in memory and spoils one header field at a time. The segment test
 * turns a start time into a name and back, then tries names that must not be read as segments.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "frame.h"
#include "segments.h"

namespace vzmedia {
namespace {

TEST(MediaConfig, CamerasOfEachSource) {
  std::string error;
  // The order of the elements matters as well as their values, because a camera's position in the
  // file is its number in the event classes.
  auto cameras = ParseCameras(
      "<Cameras><Camera Name=\"door\" Url=\"rtsp://u:p@10.0.0.9/s\"/>"
      "<Camera Name=\"bars\" Pattern=\"smpte\" Width=\"320\" Height=\"240\" "
      "Fps=\"10\" BitrateKbps=\"300\"/><Camera Name=\"clip\" File=\"a.mp4\"/>"
      "</Cameras>",
      error);
  ASSERT_TRUE(cameras) << error;
  ASSERT_EQ(cameras->size(), 3u);
  EXPECT_EQ((*cameras)[0].url, "rtsp://u:p@10.0.0.9/s");
  EXPECT_EQ((*cameras)[1].fps, 10);
  EXPECT_EQ((*cameras)[1].width, 320);
  EXPECT_EQ((*cameras)[2].file, "a.mp4");
}

// Each text breaks one rule, and the reason is matched as a part of the error. A file refused for
// some other cause therefore fails the test, while the wording around the matched part may change.
TEST(MediaConfig, RefusedCameraFiles) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"<C><Camera Name=\"a\"/></C>", "exactly one of"},
      {"<C><Camera Name=\"a\" Url=\"rtsp://x\" File=\"f\"/></C>",
       "exactly one"},
      {"<C><Camera Name=\"a\" Url=\"http://x\"/></C>", "not an rtsp://"},
      {"<C><Camera Name=\"a\" Pattern=\"x ! filesink\"/></C>", "no pattern"},
      {"<C><Camera Name=\"../a\" Pattern=\"ball\"/></C>", "not a plain name"},
      {"<C><Camera Name=\"a\" Pattern=\"ball\"/><Camera Name=\"a\" "
       "Pattern=\"snow\"/></C>",
       "listed twice"},
      {"<C><Camera Name=\"a\" Pattern=\"ball\" Fps=\"0\"/></C>",
       "outside 1..120"},
      {"<C><Camera Name=\"a\" Pattern=\"ball\" Fps=\"2x\"/></C>",
       "not a number"},
      {"<C><Camera Name=\"a\" Pattern=\"ball\" Colour=\"1\"/></C>",
       "unknown attribute"},
      {"<C><Camera", "not well-formed"},
      {"<C><a><b><c><d><e><f><g><Camera Name=\"a\" Pattern=\"ball\"/>"
       "</g></f></e></d></c></b></a></C>",
       "nested more than 8 levels deep"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseCameras(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.text << ": " << error;
  }
}

TEST(MediaConfig, TooManyAttributesAreRefusedBeforeParsing) {
  std::string text = "<C><Camera Name=\"a\" Pattern=\"ball\"";
  // The 63 extra names X0 to X62 join Name and Pattern, which makes 65 attributes, one past the
  // limit. The names differ, so the refusal cannot come from a repeated attribute.
  for (int i = 0; i < 63; ++i) text += " X" + std::to_string(i) + "=\"1\"";
  std::string error;
  EXPECT_FALSE(ParseCameras(text + "/></C>", error));
  EXPECT_NE(error.find("an element with more than 64 attributes"),
            std::string::npos)
      << error;
}

TEST(MediaConfig, RecorderDefaultsAndCameras) {
  std::string error;
  auto config = ParseRecorder(
      "<Recorder SegmentSeconds=\"5\" MaxBytes=\"1000000\" Record=\"0\">"
      "<Camera Number=\"2\" Name=\"door\" Record=\"1\"/></Recorder>",
      error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->folder, "recordings");
  EXPECT_EQ(config->segmentSeconds, 5);
  EXPECT_EQ(config->CameraFolder(2), "door");
  EXPECT_EQ(config->CameraFolder(3), "camera-3");
  // Camera 2 has its own Record="1", which wins over the root's Record="0"; camera 0 is not listed
  // and takes the root's value.
  EXPECT_TRUE(config->Records(2));
  EXPECT_FALSE(config->Records(0));
  EXPECT_EQ(config->totalQueueBytes, 256 << 20);
  auto total = ParseRecorder("<R TotalQueueBytes=\"1048576\"/>", error);
  ASSERT_TRUE(total) << error;
  EXPECT_EQ(total->totalQueueBytes, 1 << 20);
  EXPECT_FALSE(ParseRecorder("<R TotalQueueBytes=\"1000\"/>", error));
  EXPECT_FALSE(ParseRecorder("<R SegmentSeconds=\"0\"/>", error));
  // Camera numbers run from 0 to 63, as kMaxCameras is 64, so 64 is the first one refused.
  EXPECT_FALSE(ParseRecorder("<R><Camera Number=\"64\"/></R>", error));
  EXPECT_FALSE(ParseRecorder(
      "<R><Camera Number=\"1\"/><Camera Number=\"1\"/></R>", error));
  EXPECT_FALSE(ParsePlayback("<Playback File=\"out.avi\"/>", error));
}

// The block is 44 bytes: a 40-byte header and 4 bytes that count as the access unit.
TEST(MediaFrame, HeaderChecks) {
  uint8_t block[sizeof(FrameHeader) + 4] = {};
  FrameHeader header{};
  header.magic = kFrameMagic;
  header.headerSize = sizeof header;
  std::memcpy(block, &header, sizeof header);
  auto frame = ParseFrame(block, sizeof block);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->unitSize, 4u);
  // At 39 bytes the length check refuses the block before the header is copied out of it.
  EXPECT_FALSE(ParseFrame(block, sizeof header - 1));
  // A headerSize of 45 in a block of 44 would put the access unit outside the block and make the
  // unsigned unitSize wrap round.
  header.headerSize = sizeof block + 1;  // past the end
  std::memcpy(block, &header, sizeof header);
  EXPECT_FALSE(ParseFrame(block, sizeof block));
  header.headerSize = sizeof header;
  header.magic = 0;
  std::memcpy(block, &header, sizeof header);
  EXPECT_FALSE(ParseFrame(block, sizeof block));
}

TEST(MediaSegments, Names) {
  bool partial = false;
  EXPECT_EQ(SegmentStart(SegmentName(1798000000123), partial), 1798000000123);
  EXPECT_FALSE(partial);
  EXPECT_EQ(SegmentStart("17.partial.mkv", partial), 17);
  EXPECT_TRUE(partial);
  // A name must be digits followed by the known ending: a suffix after .mkv, a letter in front or
  // no digits at all gives no start time.
  EXPECT_FALSE(SegmentStart("17.mkv.part", partial));
  EXPECT_FALSE(SegmentStart("x17.mkv", partial));
  EXPECT_FALSE(SegmentStart(".mkv", partial));
}

}  // namespace
}  // namespace vzmedia
