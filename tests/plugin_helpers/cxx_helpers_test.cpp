// The C++ helpers of the SDK: <vuzozor/xml_shape.h> and <vuzozor/locking.h>.
#include <gtest/gtest.h>
#include <vuzozor/locking.h>
#include <vuzozor/xml_shape.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(XmlShape, CountsNestingAndAttributesOutsideCommentsAndQuotes) {
  const struct {
    const char* text;
    int depth;
    int attributes;
  } kCases[] = {
      {"", 0, 0},
      {"<a/>", 1, 0},
      {"<a><b><c/></b></a>", 3, 0},
      {"<a></a><b></b><c></c>", 1, 0},  // siblings do not add up
      {"<a><b></b><b></b></a>", 2, 0},
      {"<a x='1' y=\"2\"><b z='3'/></a>", 2, 2},
      {"<a x='<b><c><d>' y='a=b'/>", 1, 2},  // quoted '<', '>' and '='
      {"<a x=\"it's\" y='say \"=\"'/>", 1, 2},
      {"<!-- <a><b><c> --><d/>", 1, 0},
      {"<?xml version='1.0'?><!DOCTYPE a><a/>", 1, 0},
      {"<!-- <a><b>", 0, 0},                 // a comment that never ends
      {"<a><b><c x='1' y='2' z='3'", 2, 3},  // a tag cut short still counts
  };
  for (const auto& c : kCases) {
    const vuzozor::XmlShape shape = vuzozor::XmlShapeOf(c.text);
    EXPECT_EQ(shape.depth, c.depth) << c.text;
    EXPECT_EQ(shape.attributes, c.attributes) << c.text;
  }
}

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

std::string WithAttributes(int count) {
  std::string text = "<e";
  for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='v'";
  return text + "/>";
}

TEST(XmlShape, RefusesPastEitherLimitWithItsReason) {
  EXPECT_EQ(vuzozor::XmlShapeRefusal(Nested(8), 8, 64), "");
  EXPECT_EQ(vuzozor::XmlShapeRefusal(Nested(9), 8, 64),
            "elements nested more than 8 levels deep");
  EXPECT_EQ(vuzozor::XmlShapeRefusal(Nested(8) + "<a><b><c><d><e><f><g><h><i/>",
                                     8, 64),
            "elements nested more than 8 levels deep");  // never closed
  EXPECT_EQ(vuzozor::XmlShapeRefusal(WithAttributes(64), 8, 64), "");
  EXPECT_EQ(vuzozor::XmlShapeRefusal(WithAttributes(65), 8, 64),
            "an element with more than 64 attributes");
  // Both past their limits: the depth is named.
  EXPECT_EQ(vuzozor::XmlShapeRefusal(WithAttributes(65) + Nested(9), 8, 64),
            "elements nested more than 8 levels deep");
  // Deep nesting is refused in one pass, without recursion of its own.
  EXPECT_EQ(vuzozor::XmlShapeRefusal(Nested(200000), 16, 64),
            "elements nested more than 16 levels deep");
}

TEST(XmlShape, PaddedTextEndsAtTheFirstNulAndCarriesFourMore) {
  EXPECT_EQ(vuzozor::XmlPaddedText("<a/>"), std::string("<a/>\0\0\0\0", 8));
  EXPECT_EQ(vuzozor::XmlPaddedText(std::string("<a/>\0<b/>", 9)),
            std::string("<a/>\0\0\0\0", 8));
  EXPECT_EQ(vuzozor::XmlPaddedText("<a>\xe2"),
            std::string("<a>\xe2\0\0\0\0", 8));
  EXPECT_EQ(vuzozor::XmlPaddedText(""), std::string(4, '\0'));
}

TEST(Locking, WaitUntilLetsOthersTakeTheLockAndHoldsItAgainOnReturn) {
  vuzozor::Mutex mutex;
  std::condition_variable changed;
  bool set = false;
  std::atomic<bool> waiting{false};
  std::thread setter([&] {
    while (!waiting.load()) std::this_thread::yield();
    vuzozor::MutexLock lock(mutex);  // free while the waiter waits
    set = true;
    changed.notify_all();
  });
  {
    vuzozor::MutexLock lock(mutex);
    waiting = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!set && std::chrono::steady_clock::now() < deadline) {
      lock.WaitUntil(changed, deadline);
    }
    EXPECT_TRUE(set);
    // Held again: another thread cannot take it now.
    std::atomic<bool> taken{false};
    std::thread other([&] { taken = mutex.native().try_lock(); });
    other.join();
    EXPECT_FALSE(taken.load());
  }
  setter.join();
  EXPECT_TRUE(mutex.native().try_lock());
  mutex.native().unlock();
}

}  // namespace
