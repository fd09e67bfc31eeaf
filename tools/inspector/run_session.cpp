#include "tools/inspector/run_session.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "abi/call_blocks.h"
#include "abi/match.h"
#include "ipc/packet_action.h"
#include "tools/inspector/child_report.h"
#include "tools/inspector/crash_report.h"

namespace inspector {
namespace {

// As the core's block check: the last blocks freed stay allocated.
constexpr std::size_t kQuarantinedBlocks = 1024;
// The holder of a block while it is being delivered.
constexpr int kCore = -1;

std::chrono::steady_clock::time_point TimePoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

void* CopyOf(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return nullptr;
  void* copy = std::malloc(length);
  if (copy != nullptr) std::memcpy(copy, data, length);
  return copy;
}

std::string EventWords(const _EventParmsIn& event) {
  char words[160];
  std::snprintf(words, sizeof words,
                "kinds 0x%03X class 0x%08X source 0x%08X stream %u level %d",
                event.kinds, event.class_, event.source, event.stream,
                event.level);
  return words;
}

// Why the core would not hand `event` to this plugin's Write.
std::string Undelivered(const _LoadParmsOut& info, bool hasWrite,
                        const _EventParmsIn& event) {
  if (!info.wantsEvents) return "wantsEvents is 0";
  if (!hasWrite) return "it has no Write";
  char why[160];
  std::snprintf(why, sizeof why,
                "no subscription word of kinds 0x%03X holds all of match "
                "value 0x%08X",
                event.kinds, vz::DeliveryMatchValue(event.class_));
  return why;
}

}  // namespace

RunSession::RunSession(const std::vector<ChildPlugin*>& plugins,
                       const std::vector<Feed>& feeds, int64_t runMs)
    : plugins_(plugins), feeds_(feeds), runMs_(runMs) {}

RunSession::~RunSession() {
  vz::MutexLock lock(&mutex_);
  for (Record& record : queue_) std::free(record.event.data);
  for (void* block : retired_) std::free(block);
}

void RunSession::Run() {
  const int64_t started = NowNs();
  const int64_t end = started + runMs_ * 1000000;
  bool packets = false;
  for (const Feed& feed : feeds_)
    packets = packets || feed.kind == Feed::kPacket;
  if (packets) io_ = std::thread([this] { RunPackets(); });
  for (const Feed& feed : feeds_) {
    const int64_t due = started + feed.atMs * 1000000;
    if (due >= end) {
      Trace("not fed: at=%lld is past the end of the run",
            static_cast<long long>(feed.atMs));
      continue;
    }
    DispatchUntil(due);
    if (feed.kind == Feed::kPacket) {
      FeedPacket(feed);
      continue;
    }
    Record record{};
    vz::ResetBlock(record.event);
    record.event.kinds = feed.kinds;
    record.event.class_ = feed.eventClass;
    record.event.source = feed.source;
    record.event.stream = feed.stream;
    record.event.level = feed.level;
    record.event.length = static_cast<uint32_t>(feed.payload.size());
    record.event.data = CopyOf(feed.payload.data(), record.event.length);
    record.fed = true;
    vz::MutexLock lock(&mutex_);
    queue_.push_back(record);
  }
  DispatchUntil(end);
  std::size_t left = 0;
  {
    vz::MutexLock lock(&mutex_);
    running_ = false;
    left = queue_.size();
    for (Record& record : queue_) std::free(record.event.data);
    queue_.clear();
    packets_.SignalAll();
  }
  if (io_.joinable()) io_.join();
  Trace("end of the run: %zu queued events dropped", left);
}

void RunSession::DispatchUntil(int64_t deadlineNs) {
  for (;;) {
    Record record;
    {
      vz::MutexLock lock(&mutex_);
      while (queue_.empty() && NowNs() < deadlineNs) {
        queued_.WaitUntil(&mutex_, TimePoint(deadlineNs));
      }
      // A plugin that answers every event with another must not hold up
      // the run's end, nor the next feed.
      if (queue_.empty() || NowNs() >= deadlineNs) return;
      record = queue_.front();
      queue_.pop_front();
    }
    Deliver(record);
  }
}

void RunSession::Deliver(const Record& record) {
  void* const data = record.event.data;
  if (data != nullptr) {
    vz::MutexLock lock(&mutex_);
    held_[data].insert(kCore);
  }
  for (const ChildPlugin* plugin : plugins_) {
    PluginScope scope(plugin->place);
    // The plugin holds the block during the call: it may give it back then.
    if (data != nullptr) {
      vz::MutexLock lock(&mutex_);
      held_[data].insert(plugin->place);
    }
    const bool kept = DeliverTo(*plugin, record);
    if (data == nullptr || kept) continue;
    vz::MutexLock lock(&mutex_);
    held_[data].erase(plugin->place);
  }
  if (data == nullptr) return;
  vz::MutexLock lock(&mutex_);
  auto holders = held_.find(data);
  holders->second.erase(kCore);
  if (!holders->second.empty()) return;
  held_.erase(holders);
  Retire(data);
}

bool RunSession::DeliverTo(const ChildPlugin& plugin, const Record& record) {
  const _EventParmsIn& event = record.event;
  const _LoadParmsOut& info = plugin.info;
  PluginEntryPoint ioctl = plugin.entries[kIoctl];
  PluginEntryPoint write = plugin.entries[kWrite];
  const vz::DeliveryCall call =
      vz::ChooseDelivery(info, write != nullptr, event.kinds, event.source,
                         vz::DeliveryMatchValue(event.class_));
  if (call == vz::DeliveryCall::kConfigIoctl) {
    if (ioctl == nullptr) {
      if (record.fed) Trace("not delivered: a configuration, but no IOCTL");
      return false;
    }
    _IoctlParmsIn in;
    _IoctlParmsOut out;
    vz::FillIoctlBlocks(in, out, VZ_IOCTL_CONFIG, event.data, event.length);
    Trace("IOCTL code 2 (configuration) %s, %s", EventWords(event).c_str(),
          SizeAndView(event.data, event.length).c_str());
    SetCurrentCall("IOCTL");
    const int32_t rc = ioctl(&in, &out);
    SetCurrentCall(nullptr);
    Trace("IOCTL returned %d, error %d%s", rc, out.error,
          out.keep ? ", keeps the block" : "");
    return out.keep != 0;
  }
  if (call == vz::DeliveryCall::kWrite) {
    _WriteParmsIn in;
    _WriteParmsOut out;
    vz::FillWriteBlocks(in, out, event);
    Trace("Write %s, %s", EventWords(event).c_str(),
          SizeAndView(event.data, event.length).c_str());
    SetCurrentCall("Write");
    const int32_t rc = write(&in, &out);
    SetCurrentCall(nullptr);
    Trace("Write returned %d, error %d%s", rc, out.error,
          out.keep ? ", keeps the block" : "");
    return out.keep != 0;
  }
  if (record.fed) {
    Trace("not delivered: %s, %s: %s", EventWords(event).c_str(),
          SizeAndView(event.data, event.length).c_str(),
          Undelivered(info, write != nullptr, event).c_str());
  }
  return false;
}

void RunSession::FeedPacket(const Feed& feed) {
  vz::MutexLock lock(&mutex_);
  packetQueue_.push_back(&feed);
  packets_.Signal();
}

void RunSession::RunPackets() {
  NameThisThread("io");
  UseCrashStack();
  for (;;) {
    const Feed* feed = nullptr;
    {
      vz::MutexLock lock(&mutex_);
      while (packetQueue_.empty() && running_) packets_.Wait(&mutex_);
      if (packetQueue_.empty()) return;
      feed = packetQueue_.front();
      packetQueue_.pop_front();
    }
    DeliverPacket(*feed);
  }
}

void RunSession::DeliverPacket(const Feed& feed) {
  if (plugins_.empty()) return;
  // Without plugin=, the first plugin's: the only one, most often.
  const uint32_t own = vz::PluginNumberOf(plugins_.front()->info.pluginId);
  const uint32_t number =
      feed.pluginNumber < 0 ? own : static_cast<uint32_t>(feed.pluginNumber);
  vz::PacketHeader header{};
  header.length = static_cast<uint32_t>(sizeof header + feed.payload.size());
  header.target = number << 20;
  header.type = feed.type;
  std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
  packet += feed.payload;
  char head[64];
  std::snprintf(head, sizeof head, "packet type %u target 0x%08X, ", feed.type,
                header.target);
  const std::string words =
      head + SizeAndView(feed.payload.data(), feed.payload.size());
  const vz::PacketAction action = ClassifyPacket(header);
  if (action.kind == vz::PacketAction::kStop) {
    Trace("not delivered: %s: a stop, which the core takes itself",
          words.c_str());
    return;
  }
  if (action.kind == vz::PacketAction::kIdentity) {
    Trace(
        "not delivered: %s: the supervisor's identity, which the core "
        "takes itself",
        words.c_str());
    return;
  }
  // As the core: the first plugin in list order with that number.
  const ChildPlugin* addressee = nullptr;
  for (const ChildPlugin* plugin : plugins_) {
    if (vz::PluginNumberOf(plugin->info.pluginId) != action.pluginNumber)
      continue;
    addressee = plugin;
    break;
  }
  if (addressee == nullptr && plugins_.size() == 1) {
    Trace(
        "not delivered: %s: plugin number 0x%03X is not this plugin's "
        "(0x%03X)",
        words.c_str(), action.pluginNumber, own);
    return;
  }
  if (addressee == nullptr) {
    Trace("not delivered: %s: no plugin has plugin number 0x%03X",
          words.c_str(), action.pluginNumber);
    return;
  }
  PluginScope scope(addressee->place);
  PluginEntryPoint ioctl = addressee->entries[kIoctl];
  if (ioctl == nullptr) {
    Trace("not delivered: %s: it has no IOCTL", words.c_str());
    return;
  }
  _IoctlParmsIn in;
  _IoctlParmsOut out;
  vz::FillIoctlBlocks(in, out, VZ_IOCTL_PACKET, packet.data(),
                      static_cast<uint32_t>(packet.size()));
  Trace("IOCTL code 4 %s", words.c_str());
  SetCurrentCall("IOCTL");
  const int32_t rc = ioctl(&in, &out);
  SetCurrentCall(nullptr);
  Trace("IOCTL returned %d, error %d", rc, out.error);
}

void RunSession::Post(const _EventParmsIn& event) {
  Record record{event, false};
  record.event.data = CopyOf(event.data, event.length);
  if (record.event.data == nullptr) record.event.length = 0;
  vz::MutexLock lock(&mutex_);
  if (!running_) {
    std::free(record.event.data);
    return;
  }
  queue_.push_back(record);
  queued_.Signal();
}

int32_t RunSession::Release(void* block, int place) {
  enum { kKept, kStale, kOwn } found;
  {
    vz::MutexLock lock(&mutex_);
    auto holders = held_.find(block);
    if (holders != held_.end() && holders->second.erase(place) != 0) {
      found = kKept;
      if (holders->second.empty()) {
        held_.erase(holders);
        Retire(block);
      }
    } else {
      found = holders != held_.end() || retiredSet_.count(block) != 0 ? kStale
                                                                      : kOwn;
    }
  }
  switch (found) {
    case kKept:
      Trace("release of block %p, which it held: freed", block);
      return VZ_RESULT_DONE;
    case kStale:
      Trace("release of block %p, which it does not hold: refused", block);
      Report(
          "problem error it released block %p, which it did not hold (not "
          "kept, or given back already): the core would free whatever "
          "block has that address by then",
          block);
      return VZ_RESULT_REFUSED;
    case kOwn:
      break;
  }
  Trace("release of block %p of its own: freed", block);
  std::free(block);
  return VZ_RESULT_DONE;
}

void RunSession::ReportKept() {
  std::map<int, std::vector<void*>> kept;
  {
    vz::MutexLock lock(&mutex_);
    for (const auto& [block, holders] : held_) {
      for (int place : holders) kept[place].push_back(block);
    }
  }
  for (const auto& [place, blocks] : kept) {
    PluginScope scope(place);
    for (void* block : blocks) {
      Trace("block %p kept and never given back", block);
    }
    Report(
        "problem warning it kept %zu block%s and never gave %s back: the "
        "core reports \"address 0x... leaked by plugin\" at exit",
        blocks.size(), blocks.size() == 1 ? "" : "s",
        blocks.size() == 1 ? "it" : "them");
  }
}

void RunSession::Retire(void* block) {
  if (!retiredSet_.insert(block).second) return;
  retired_.push_back(block);
  if (retired_.size() <= kQuarantinedBlocks) return;
  void* oldest = retired_.front();
  retired_.pop_front();
  retiredSet_.erase(oldest);
  std::free(oldest);
}

}  // namespace inspector
