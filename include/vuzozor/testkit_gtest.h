// testkit_gtest.h: the plugin test kit for GoogleTest. A TestHarness is a
// vuzozor::testkit::Harness whose problems (a wrong size word, a thread
// that did not end, a plugin that did not load) fail the running test:
//
//   TEST(Echo, AnswersAPacket) {
//     vuzozor::testkit::TestHarness h;
//     ASSERT_TRUE(h.AddPlugin("echo"));
//     ASSERT_EQ(h.Start(), 1);
//     ASSERT_TRUE(h.PushPacket(5, 0x01100000, "ping"));
//     EXPECT_NE(h.ExpectSend("ping"), nullptr);
//   }
#ifndef VZ_TESTKIT_GTEST_H_
#define VZ_TESTKIT_GTEST_H_

#include <gtest/gtest.h>
#include <vuzozor/testkit.h>

namespace vuzozor {
namespace testkit {

inline void FailTest(void*, const char* problem) {
  ADD_FAILURE() << "plugin test kit: " << problem;
}

inline vzh_options FailingTestOptions(vzh_options options = vzh_options()) {
  options.on_problem = &FailTest;
  options.context = nullptr;
  return options;
}

class TestHarness : public Harness {
 public:
  explicit TestHarness(const vzh_options& options = vzh_options())
      : Harness(FailingTestOptions(options)) {}
};

}  // namespace testkit
}  // namespace vuzozor

#endif  // VZ_TESTKIT_GTEST_H_
