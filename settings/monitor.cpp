// The periodic monitor on ioThread.
#include <future>

#include <boost/asio/post.hpp>

#include "core/vuzozor.h"

void vuzozor::OnMonitorTimer(const boost::system::error_code& error) {
  (void)error;
}

void vuzozor::CancelMonitorTimer() {
  std::promise<void> done;
  std::future<void> cancelled = done.get_future();
  boost::asio::post(ioService, [this, &done] {
    monitorTimer.cancel();
    done.set_value();
  });
  // ioThread may have run out of work already (no pipe, an early signal);
  // then nothing else touches the timer and it is cancelled here.
  while (cancelled.wait_for(std::chrono::milliseconds(10)) !=
         std::future_status::ready) {
    if (ioService.stopped()) {
      monitorTimer.cancel();
      return;
    }
  }
}
