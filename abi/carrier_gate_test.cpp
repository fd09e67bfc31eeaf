#include "abi/carrier_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace vz;

namespace {

using std::chrono::milliseconds;

TEST(CarrierGate, CloseAndDrainWaitsForCarriersInsideAndRefusesNewOnes) {
  CarrierGate gate;
  ASSERT_EQ(gate.Enter(), CarrierGate::Entry::kEntered);
  ASSERT_EQ(gate.Enter(), CarrierGate::Entry::kEntered);
  auto drained = std::async(std::launch::async, [&] { gate.CloseAndDrain(); });
  // Two carriers are still inside: a short look can only miss a fault.
  EXPECT_EQ(drained.wait_for(milliseconds(50)), std::future_status::timeout);
  gate.Leave();
  EXPECT_EQ(drained.wait_for(milliseconds(50)), std::future_status::timeout);
  gate.Leave();
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(gate.Enter(), CarrierGate::Entry::kClosing);
}

TEST(CarrierGate, RefusesOnceClosingEvenWhileCarriersAreInside) {
  CarrierGate gate;
  ASSERT_EQ(gate.Enter(), CarrierGate::Entry::kEntered);
  auto drained = std::async(std::launch::async, [&] { gate.CloseAndDrain(); });
  // Enter fails as soon as the drain has begun; wait for that point.
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (gate.Enter() == CarrierGate::Entry::kEntered) {
      gate.Leave();
      std::this_thread::sleep_for(milliseconds(10));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  gate.Leave();
  drained.get();
}

TEST(CarrierGate, RefusesPastItsLimitUntilAThreadHasEnded) {
  CarrierGate gate;
  for (int i = 0; i < CarrierGate::kMaxThreads; ++i) {
    ASSERT_EQ(gate.Enter(), CarrierGate::Entry::kEntered);
  }
  EXPECT_EQ(gate.Enter(), CarrierGate::Entry::kFull);
  // Out of Read is not gone: the thread still counts until it is joined.
  gate.Leave();
  EXPECT_EQ(gate.Enter(), CarrierGate::Entry::kFull);
  gate.ThreadEnded();
  EXPECT_EQ(gate.Enter(), CarrierGate::Entry::kEntered);
  for (int i = 0; i < CarrierGate::kMaxThreads; ++i) {
    gate.Leave();
    gate.ThreadEnded();
  }
  EXPECT_TRUE(gate.CloseAndDrainFor(milliseconds(0)));
}

}  // namespace
