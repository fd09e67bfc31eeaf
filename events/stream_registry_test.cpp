#include "events/stream_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace vz;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A carrier thread that claims its slot for `first`, then for `second`
// (which waits while `first` is pending), and reports each result.
class Carrier {
 public:
  Carrier(StreamRegistry& streams, const void* first, const void* second)
      : thread_([this, &streams, first, second] {
          streams.RegisterCarrier(true);
          firstClaim_.set_value(streams.ClaimReaderSlot(5, first));
          secondClaim_.set_value(streams.ClaimReaderSlot(5, second));
          done_.get_future().wait();
          streams.RegisterCarrier(false);
        }) {}
  // The join ends only after the second claim has returned, so a claim that waits must be let go
  // before the carrier is destroyed.
  ~Carrier() {
    done_.set_value();
    thread_.join();
  }

  // A future gives its value once: call this a single time, and Second no more after it has
  // returned a value.
  bool First() { return firstResult_.get(); }
  // The second claim's result, or nullopt while it is still waiting.
  std::optional<bool> Second(milliseconds wait) {
    if (secondResult_.wait_for(wait) != std::future_status::ready) {
      return std::nullopt;
    }
    return secondResult_.get();
  }

 private:
  std::promise<bool> firstClaim_, secondClaim_;
  std::future<bool> firstResult_ = firstClaim_.get_future();
  std::future<bool> secondResult_ = secondClaim_.get_future();
  std::promise<void> done_;
  // Declared last, so that the promises and futures exist before the thread that uses them starts.
  std::thread thread_;
};

char blockA, blockB, other;

TEST(StreamRegistry, OnlyCarrierThreadsMayClaimASlot) {
  StreamRegistry streams;
  EXPECT_FALSE(streams.ClaimReaderSlot(5, &blockA));
  // The slot check comes before the shortcut for null blocks, so this is refused too.
  EXPECT_FALSE(streams.ClaimReaderSlot(5, nullptr));
  streams.RegisterCarrier(true);
  EXPECT_TRUE(streams.ClaimReaderSlot(5, &blockA));
  streams.RegisterCarrier(false);
  EXPECT_FALSE(streams.ClaimReaderSlot(5, &blockB)) << "slot destroyed";
}

TEST(StreamRegistry, ACancelledStreamIsRefusedUntilUncancelled) {
  StreamRegistry streams;
  streams.RegisterCarrier(true);
  streams.Cancel(5);
  EXPECT_FALSE(streams.ClaimReaderSlot(5, &blockA));
  EXPECT_TRUE(streams.ClaimReaderSlot(6, &blockA)) << "other streams pass";
  // blockA still fills the slot; without this the claim of blockB below would wait forever, as no
  // other thread could clear it.
  streams.ClearReaderSlot(&blockA);
  streams.Uncancel(5);
  streams.Uncancel(7);  // never cancelled: nothing happens
  EXPECT_TRUE(streams.ClaimReaderSlot(5, &blockB));
  streams.RegisterCarrier(false);
}

TEST(StreamRegistry, ASecondBlockWaitsUntilTheFirstIsCleared) {
  StreamRegistry streams;
  Carrier carrier(streams, &blockA, &blockB);
  ASSERT_TRUE(carrier.First());
  // While blockA is pending the second claim cannot return; a short look
  // can only miss a fault, never invent one.
  EXPECT_EQ(carrier.Second(milliseconds(50)), std::nullopt);
  // This address matches no slot, so the claim goes on waiting.
  streams.ClearReaderSlot(&other);
  EXPECT_EQ(carrier.Second(milliseconds(50)), std::nullopt);
  streams.ClearReaderSlot(&blockA);
  EXPECT_EQ(carrier.Second(seconds(10)), std::optional<bool>(true));
}

TEST(StreamRegistry, ABlocklessPostNeverWaits) {
  StreamRegistry streams;
  Carrier carrier(streams, &blockA, nullptr);
  ASSERT_TRUE(carrier.First());
  EXPECT_EQ(carrier.Second(seconds(10)), std::optional<bool>(true));
}

TEST(StreamRegistry, RefuseClaimsReleasesAWaitingClaimAndRefusesLaterOnes) {
  StreamRegistry streams;
  Carrier carrier(streams, &blockA, &blockB);
  ASSERT_TRUE(carrier.First());
  EXPECT_EQ(carrier.Second(milliseconds(50)), std::nullopt);
  streams.RefuseClaims();
  EXPECT_EQ(carrier.Second(seconds(10)), std::optional<bool>(false));

  // This slot is made after the refusal with its own flag false, so it is the registry-wide flag
  // that turns the claim down.
  streams.RegisterCarrier(true);
  EXPECT_FALSE(streams.ClaimReaderSlot(9, &other));
  streams.RegisterCarrier(false);
}

}  // namespace
