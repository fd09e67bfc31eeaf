// Bench channel plugin: counts the supervisor packets forwarded to its IOCTL
// (on the core's I/O thread) and, when asked, sends blocks to the supervisor
// from its worker thread, a bounded number ahead of the supervisor's credit.
#include <time.h>
#include <vuzozor/plugin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "channel_protocol.h"

namespace {

using namespace vzbench;

// Blocks sent and not yet credited by the supervisor: enough to keep the
// socket busy, at most 16 MiB of them in the core's outgoing queue.
uint64_t InFlightLimit(uint32_t size) {
  return std::clamp<uint64_t>((16u << 20) / size, 256, 16384);
}

vuzozor::Plugin plugin;
std::atomic<bool> closing{false};

// I/O thread only.
uint64_t expected = 0;
uint64_t received = 0;

// Written on the I/O thread, read by the worker.
std::atomic<uint64_t> sendCount{0};
std::atomic<uint32_t> sendSize{0};
std::atomic<uint32_t> sendFill{kFillAll};
std::atomic<uint64_t> credited{0};

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000ll + now.tv_nsec;
}

// Hands a malloc'ed block of `size` bytes, the header first, to the core.
void Send(uint32_t command, const void* payload, uint32_t payloadSize,
          uint32_t size, uint32_t fill = kFillAll) {
  if (size < sizeof(Header) + payloadSize) size = sizeof(Header) + payloadSize;
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) return;
  if (fill == kFillAll) std::memset(block, 0x5a, size);
  const Header header{size, 0, kForwardedType, command};
  std::memcpy(block, &header, sizeof header);
  if (payloadSize != 0)
    std::memcpy(block + sizeof header, payload, payloadSize);
  plugin.Send(block, size);  // the core's from here on
}

// The sender's pause when out of credit: far shorter than the time the
// supervisor takes to drain a window of InFlightLimit blocks.
constexpr long kCreditNap = 20000;

void Nap(long ns) {
  timespec pause{0, ns};
  nanosleep(&pause, nullptr);
}

void RunSender() {
  while (sendCount.load() == 0) {
    if (closing.load()) return;
    Nap(100000);
  }
  const uint64_t count = sendCount.load();
  const uint32_t size = sendSize.load();
  const uint32_t fill = sendFill.load();
  const uint64_t limit = InFlightLimit(size);
  for (uint64_t i = 0; i < count; ++i) {
    // Out of credit, the thread sleeps as a blocking send would, rather
    // than take a CPU from the threads that drain the window.
    while (i - credited.load(std::memory_order_acquire) >= limit) {
      if (closing.load()) return;
      Nap(kCreditNap);
    }
    Send(kData, nullptr, 0, size, fill);
  }
}

void OnPacket(const unsigned char* packet, uint32_t length) {
  Header header;
  std::memcpy(&header, packet, sizeof header);
  const unsigned char* payload = packet + sizeof header;
  switch (header.command) {
    case kData:
      if (++received == expected) {
        const Report report{NowNs(), received};
        Send(kReport, &report, sizeof report, 0);
      }
      break;
    case kExpect:
      if (length >= sizeof header + sizeof(Count)) {
        Count count;
        std::memcpy(&count, payload, sizeof count);
        expected = count.value;
        received = 0;
      }
      break;
    case kSend:
      if (length >= sizeof header + sizeof(SendOrder)) {
        SendOrder order;
        std::memcpy(&order, payload, sizeof order);
        sendSize = order.size;
        sendFill = order.fill;
        sendCount = order.count;
      }
      break;
    case kCredit:
      if (length >= sizeof header + sizeof(Count)) {
        Count count;
        std::memcpy(&count, payload, sizeof count);
        credited.store(count.value, std::memory_order_release);
      }
      break;
    default:
      break;
  }
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  static_cast<_LoadParmsOut*>(out)->wantsWorker = 1;
  return plugin.Load(in, out, kChannelPluginId);
}

VZ_ENTRY(Open)(void*, void*) {
  Send(kReady, nullptr, 0, 0);
  return 0;
}

VZ_ENTRY(IOCTL)(void* in, void*) {
  const auto* request = static_cast<const _IoctlParmsIn*>(in);
  if (request->code == VZ_IOCTL_WORKER) {
    RunSender();
    while (!closing.load()) Nap(1000000);
  } else if (request->code == VZ_IOCTL_PACKET &&
             request->length >= sizeof(Header)) {
    OnPacket(static_cast<const unsigned char*>(request->data), request->length);
  }
  return 0;
}

VZ_ENTRY(Close)(void*, void*) {
  closing = true;
  return 0;
}

VZ_ENTRY(Unload)(void*, void*) { return 0; }
