// The supervisor channel: packets in, plugins' blocks out. ioThread only.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/write.hpp>

#include "core/vuzozor.h"
#include "ipc/packet_action.h"
#include "ipc/packet_framer.h"
#include "ipc/split_fields.h"
#include "log/log_message.h"
#include "abi/call_blocks.h"

namespace {

// Records already waiting in the socket are read in the completion itself,
// at most this many before the receive is armed again, so that the I/O
// service's other work (the monitor, sends) still gets its turn.
constexpr int kReadsPerCompletion = 64;

}  // namespace

void vuzozor::StartReceive() {
  // For the reads inside OnReceive, which must not wait; the armed receive
  // is asynchronous either way.
  if (!ipcSocket.non_blocking()) {
    boost::system::error_code ignored;
    ipcSocket.non_blocking(true, ignored);
  }
  ipcSocket.async_receive(
      boost::asio::buffer(receiveBuffer.bytes + receiveBuffer.fill,
                          kMaxPacketLength - receiveBuffer.fill),
      receiveFlags,
      [this](const boost::system::error_code& error, std::size_t bytes) {
        OnReceive(error, bytes);
      });
}

void vuzozor::OnReceive(const boost::system::error_code& error,
                        std::size_t bytes) {
  if (error == boost::asio::error::operation_aborted) return;
  boost::system::error_code status = error;
  for (int reads = 1;; ++reads) {
    if (status || bytes == 0) {
      OnPipeLost();
      return;
    }
    const FrameResult framed =
        FramePackets(receiveBuffer, static_cast<uint32_t>(bytes),
                     [this](const uint8_t* packet) { HandlePacket(packet); });
    if (framed == FrameResult::kBadLength) {
      CORE_LOG(VZ_LEVEL_WARNING, "bad ipc packet length");
    }
    if (reads == kReadsPerCompletion) break;
    bytes = ipcSocket.receive(
        boost::asio::buffer(receiveBuffer.bytes + receiveBuffer.fill,
                            kMaxPacketLength - receiveBuffer.fill),
        0, receiveFlags, status);
    if (status == boost::asio::error::would_block ||
        status == boost::asio::error::interrupted) {
      break;
    }
  }
  StartReceive();
}

void vuzozor::HandlePacket(const uint8_t* packet) {
  PacketHeader header;
  std::memcpy(&header, packet, sizeof header);
  const PacketAction action = ClassifyPacket(header);
  if (action.kind == PacketAction::kStop) {
    RequestStop();
    return;
  }
  if (action.kind == PacketAction::kIdentity) {
    std::vector<std::string> fields =
        SplitFields(reinterpret_cast<const char*>(packet) + sizeof header,
                    header.length - sizeof header, '\0');
    {
      MutexLock lock(&identityLock);
      supervisorFileName = std::move(fields[0]);
      if (fields.size() >= 2) supervisorVersion = std::move(fields[1]);
      identityReceived = true;
      identityCondition.Signal();
    }
    return;
  }
  ForwardPacket(packet, header.length, action.pluginNumber);
}

void vuzozor::ForwardPacket(const uint8_t* packet, uint32_t length,
                            uint32_t pluginNumber) {
  PluginEntryPoint ioctl = nullptr;
  uint32_t pluginId = 0;
  plugins.ForEach([&](const PLUGININFO& plugin) {
    if (PluginNumberOf(plugin.pluginId()) != pluginNumber) return true;
    ioctl = plugin.IOCTL;
    pluginId = plugin.pluginId();
    return false;
  });
  if (ioctl == nullptr) return;

  _IoctlParmsIn in;
  _IoctlParmsOut out;
  FillIoctlBlocks(in, out, VZ_IOCTL_PACKET, const_cast<uint8_t*>(packet),
                  length);
  const int64_t started = CoarseNowNs();
  const int32_t rc = ioctl(&in, &out);
  // The monitor cannot tick meanwhile: this thread is the monitor's too.
  const int64_t took = CoarseNowNs() - started;
  if (took <= CallWatch::kStallNs && rc == 0 && out.error == 0) return;
  // Only now the name: copying it for every packet would cost an allocation.
  // By identifier, which is unique: the list may have been re-sorted since.
  std::string fileName;
  plugins.ForEach([&](const PLUGININFO& plugin) {
    if (plugin.pluginId() != pluginId) return true;
    fileName = plugin.fileName;
    return false;
  });
  if (took > CallWatch::kStallNs) {
    CORE_LOG(VZ_LEVEL_WARNING, "plugin %s ipc ioctl took %d seconds",
             fileName.c_str(), static_cast<int>(took / 1000000000));
  }
  if (rc != 0 || out.error != 0) {
    CORE_LOG(VZ_LEVEL_DEBUG, "plugin %s ipc ioctl returned %d error %d",
             fileName.c_str(), rc, out.error);
  }
}

void vuzozor::OnPipeLost() {
  CORE_LOG(VZ_LEVEL_CRITICAL, "rodere ipc pipe disconnected");
  CORE_LOG(VZ_LEVEL_CRITICAL,
           "sleeping for one minute to allow active watchdogs to expire...");
  linkLost = true;
  RequestStop();
  ipcOpen = false;
  boost::system::error_code ignored;
  ipcSocket.close(ignored);
}

void vuzozor::QueueSend(void* block, uint32_t length) {
  // Posted before the send operation could see the failure.
  if (ipcWriteFailed.load(std::memory_order_relaxed)) {
    std::free(block);
    return;
  }
  outgoingPackets.push_back({block, length});
  if (outgoingPackets.size() == 1) WriteNext();
}

namespace {

using IpcSocket = boost::asio::generic::seq_packet_protocol::socket;

// Sends bytes [sent, length) of a block now, each send one record of at
// most kMaxPacketLength bytes, until all are sent, the socket would block, a
// send fails or a send transfers nothing (as the write-all does); `sent`
// counts what went out. REQUIRES: a non-blocking socket.
boost::system::error_code SendAvailable(IpcSocket& socket, const void* block,
                                        uint32_t length, uint32_t& sent) {
  boost::system::error_code error;
  while (sent < length) {
    const uint32_t chunk = std::min(length - sent, kMaxPacketLength);
    const std::size_t n = socket.send(
        boost::asio::buffer(static_cast<const uint8_t*>(block) + sent, chunk),
        0, error);
    sent += static_cast<uint32_t>(n);
    if (error || n == 0) break;
  }
  return error;
}

}  // namespace

// The front block goes out at once when the socket takes it; only what would
// block is left to the asynchronous write-all, whose completion comes back
// here. Either way one block is written at a time, in queue order.
void vuzozor::WriteNext() {
  while (!outgoingPackets.empty() && ipcSocket.is_open()) {
    const OutgoingPacket& front = outgoingPackets.front();
    uint32_t sent = 0;
    boost::system::error_code error;
    if (!ipcSocket.non_blocking() ||
        (error = SendAvailable(ipcSocket, front.block, front.length, sent)) ==
            boost::asio::error::would_block) {
      WriteRest(sent);
      return;
    }
    FinishFront(error);
  }
}

void vuzozor::WriteRest(uint32_t sent) {
  const OutgoingPacket& front = outgoingPackets.front();
  // Each send of the write-all loop is one record of at most 64 KiB.
  boost::asio::async_write(
      ipcWriter,
      boost::asio::buffer(static_cast<uint8_t*>(front.block) + sent,
                          front.length - sent),
      [this](const boost::system::error_code& error, std::size_t) {
        FinishFront(error);
        WriteNext();
      });
}

// After a failed write the writer stops for good: what is queued behind the
// block is freed, and the send operation refuses from then on. The reader
// goes on; a lost pipe is still its to find.
void vuzozor::FinishFront(const boost::system::error_code& error) {
  std::free(outgoingPackets.front().block);
  outgoingPackets.pop_front();
  if (!error) return;
  const std::size_t dropped = outgoingPackets.size();
  FreeOutgoingPackets();
  ipcWriteFailed.store(true, std::memory_order_relaxed);
  // Cancelled by the close of a lost pipe, which has been logged already.
  if (error == boost::asio::error::operation_aborted) return;
  CORE_LOG(VZ_LEVEL_CRITICAL,
           "ipc pipe write failed: %s; %u queued blocks dropped, "
           "later sends are refused",
           error.message().c_str(), static_cast<unsigned>(dropped));
}

void vuzozor::FreeOutgoingPackets() {
  for (const OutgoingPacket& packet : outgoingPackets) std::free(packet.block);
  outgoingPackets.clear();
}
