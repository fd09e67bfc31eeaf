#include "monitor/statistics_timer.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace vz {

StatisticsTimer::StatisticsTimer(boost::asio::io_context& io, Due due)
    : io_(io), due_(std::move(due)), timer_(io) {}

void StatisticsTimer::Start(std::chrono::milliseconds interval) {
  mainThreadRole.AssertHeld();
  boost::asio::post(io_, [this, interval] {
    ioThreadRole.AssertHeld();
    interval_ = interval;
    timer_.expires_after(interval_);
    Arm();
  });
}

void StatisticsTimer::Cancel() {
  mainThreadRole.AssertHeld();
  cancelled_.store(true);
  boost::asio::post(io_, [this] {
    ioThreadRole.AssertHeld();
    timer_.cancel();
  });
}

void StatisticsTimer::Arm() {
  ioThreadRole.AssertHeld();
  timer_.async_wait([this](const boost::system::error_code& error) {
    ioThreadRole.AssertHeld();
    if (error || cancelled_.load()) return;
    due_();
    // A late call (the I/O thread was held up) is not made up for: the next
    // is due one interval after the one missed, or from now if that passed.
    auto next = timer_.expiry() + interval_;
    const auto now = boost::asio::steady_timer::clock_type::now();
    if (next <= now) next = now + interval_;
    timer_.expires_at(next);
    Arm();
  });
}

}  // namespace vz
