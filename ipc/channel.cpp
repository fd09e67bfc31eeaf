// The supervisor channel: packets in, plugins' blocks out. ioThread only.
#include <cstdlib>
#include <cstring>

#include <boost/asio/write.hpp>

#include "core/vuzozor.h"
#include "ipc/packet_action.h"
#include "ipc/packet_framer.h"
#include "ipc/split_fields.h"
#include "log/log_message.h"

void vuzozor::StartReceive() {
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
  if (error || bytes == 0) {
    OnPipeLost();
    return;
  }
  const FrameResult framed = FramePackets(
      receiveBuffer, static_cast<uint32_t>(bytes),
      [this](const uint8_t* packet) { HandlePacket(packet); });
  if (framed == FrameResult::kBadLength) {
    CORE_LOG(VZ_LEVEL_WARNING, "bad ipc packet length");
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
      std::lock_guard<std::mutex> lock(eventQueueLock);
      supervisorFileName = std::move(fields[0]);
      if (fields.size() >= 2) supervisorVersion = std::move(fields[1]);
      identityReceived = true;
      eventQueueCondition.notify_one();
    }
    return;
  }
  ForwardPacket(packet, header);
}

void vuzozor::ForwardPacket(const uint8_t* packet, const PacketHeader& header) {
  const uint32_t number = TargetPluginNumber(header);
  PluginEntryPoint ioctl = nullptr;
  std::string fileName;
  plugins.ForEach([&](const PLUGININFO& plugin) {
    if (PluginNumberOf(plugin.pluginId()) != number) return true;
    ioctl = plugin.IOCTL;
    fileName = plugin.fileName;
    return false;
  });
  if (ioctl == nullptr) return;

  _IoctlParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.code = VZ_IOCTL_PACKET;
  in.descriptorSize = 16;
  in.descriptorVersion = 1;
  in.length = header.length;
  in.data = const_cast<uint8_t*>(packet);
  _IoctlParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  out.code = VZ_IOCTL_PACKET;
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
  const int64_t started = Now();
  const int32_t rc = ioctl(&in, &out);
  // The monitor cannot tick meanwhile: this thread is the monitor's too.
  const int64_t took = Now() - started;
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
  outgoingPackets.push_back({block, length});
  if (outgoingPackets.size() == 1) WriteNext();
}

void vuzozor::WriteNext() {
  if (outgoingPackets.empty() || !ipcSocket.is_open() || writerFailed) return;
  const OutgoingPacket& front = outgoingPackets.front();
  // Each send of the write-all loop is one record of at most 64 KiB.
  boost::asio::async_write(
      ipcWriter, boost::asio::buffer(front.block, front.length),
      [this](const boost::system::error_code& error, std::size_t) {
        std::free(outgoingPackets.front().block);
        outgoingPackets.pop_front();
        if (error) {
          writerFailed = true;
          return;
        }
        WriteNext();
      });
}

void vuzozor::FreeOutgoingPackets() {
  for (const OutgoingPacket& packet : outgoingPackets) std::free(packet.block);
  outgoingPackets.clear();
}
