// The plugin-event entry: the one way plugins (and the core's own log lines
// and documents) call the core.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "abi/call_blocks.h"
#include "abi/match.h"
#include "events/event_bus.h"
#include "log/log_message.h"
#include "log/log_sink.h"

namespace {

// The one bus of the process, set by its constructor and cleared by its
// destructor.
std::atomic<EventBus*> busInstance{nullptr};

bool CheckBlocksRequested() {
  const char* value = std::getenv("VUZOZOR_CHECK_BLOCKS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Set while this thread reports a call that ran out of memory: the report's
// own log line may run out too, and is then not reported again.
thread_local bool reportingNoMemory = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CorePluginEventEntry(
    _EventParmsIn* in, _EventParmsOut* out) {
  return busInstance.load(std::memory_order_relaxed)->PluginEvent(in, out);
}

EventBus::EventBus(LogSink& sink, const PluginList& plugins, SendFunction send)
    : sink_(sink),
      plugins_(plugins),
      send_(std::move(send)),
      checkBlocks_(CheckBlocksRequested()) {
  busInstance.store(this, std::memory_order_release);
  SetCoreLogEntry(CorePluginEventEntry);
}

EventBus::~EventBus() {
  SetCoreLogEntry(nullptr);
  EventBus* self = this;
  busInstance.compare_exchange_strong(self, nullptr);
  for (const _EventParmsIn& record : queue_) std::free(record.data);
}

void EventBus::RequestStop() {
  {
    MutexLock lock(&queueLock_);
    stopRequested_ = true;
  }
  queueCondition_.Signal();
}

void EventBus::ReportLeaks(bool freeBlocks) {
  const void* previous = nullptr;
  // In block order, one pair per holder: each block is freed once.
  for (const auto& [block, owner] : ownership_.TakeAll()) {
    CORE_LOG(VZ_LEVEL_DEBUG, "address %p leaked by plugin %08lX", block,
             static_cast<unsigned long>(owner));
    if (freeBlocks && block != previous) DisposeBlock(const_cast<void*>(block));
    previous = block;
  }
}

int32_t EventBus::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  if (in == nullptr || out == nullptr) {
    if (out != nullptr) out->result = VZ_RESULT_REFUSED;
    CORE_LOG(VZ_LEVEL_WARNING,
             "plugin-event call without its %s refused (module %08lX)",
             in == nullptr ? "in-block" : "out-block",
             static_cast<unsigned long>(in != nullptr ? in->source : 0));
    return -1;
  }
  // No exception may reach a plugin's frames; each operation undoes what it
  // did before it rethrows.
  try {
    RunOperation(*in, *out);
  } catch (const std::bad_alloc&) {
    out->result = VZ_RESULT_NO_MEMORY;
    if (!reportingNoMemory) {
      reportingNoMemory = true;
      CORE_LOG(
          VZ_LEVEL_WARNING,
          "plugin-event call of module %08lX kinds 0x%lx ran out of memory",
          static_cast<unsigned long>(in->source),
          static_cast<unsigned long>(in->kinds));
      reportingNoMemory = false;
    }
    return -1;
  }
  return 0;
}

void EventBus::RunOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  switch (in.kinds) {
    case VZ_KINDS_RELEASE:
      ReleaseOperation(in, out);
      return;
    case VZ_KINDS_SEND:
      SendOperation(in, out);
      return;
    case VZ_KINDS_CANCEL:
      if (in.source == 0) {
        CancelOperation(in, out);
        return;
      }
      break;
    default:
      break;
  }
  if (in.source == 0) {
    DirectRequest(in, out);
  } else {
    PostEvent(in, out);
  }
}

void EventBus::ReleaseOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  out.result = VZ_RESULT_DONE;
  if (!checkBlocks_) {
    if (ownership_.ReleaseBlock(in.data, in.source)) DisposeBlock(in.data);
    return;
  }
  bool second;
  {
    MutexLock lock(&disposeLock_);
    second =
        ownership_.ReleaseBlock(in.data, in.source) && !DisposeBlock(in.data);
  }
  if (second) {
    ReportSecondRelease(in.source, in.data);
    out.result = VZ_RESULT_REFUSED;
  }
}

bool EventBus::DisposeBlock(void* block) {
  if (checkBlocks_ && block != nullptr) {
    if (!freedBlocks_.Retire(block)) return false;
    streams_.ClearReaderSlot(block);
    return true;
  }
  // Clear first: once freed, the address may come back for another block.
  streams_.ClearReaderSlot(block);
  std::free(block);
  return true;
}

void EventBus::ReportSecondRelease(uint32_t source, const void* block) {
  char id[16];
  std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(source));
  std::string name = id;
  plugins_.ForEach([&](const PLUGININFO& plugin) {
    if (plugin.pluginId() != source) return true;
    name = plugin.fileName;
    return false;
  });
  CORE_LOG(VZ_LEVEL_WARNING,
           "plugin %s released block %p, which was freed already; not "
           "freed again",
           name.c_str(), block);
}

namespace {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using MallocBlock = std::unique_ptr<void, FreeDeleter>;

}  // namespace

void EventBus::SendOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  // A null block would fail its write, and a failed write stops the writer
  // for every plugin; an empty record reads as the end of the connection on
  // the supervisor's end.
  if (in.data == nullptr || in.length == 0) {
    std::free(in.data);
    out.result = VZ_RESULT_REFUSED;
    return;
  }
  out.result =
      send_(in.source, in.data, in.length) ? VZ_RESULT_DONE : VZ_RESULT_REFUSED;
}

void EventBus::CancelOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  streams_.Cancel(in.stream);
  out.result = VZ_RESULT_DONE;
}

namespace {

// Runs one plugin's Read for a direct request, then frees the request's copy
// (in checking mode through `freed`, which tells a copy the plugin gave to
// the release operation).
void RunCarrier(StreamRegistry& streams, FreedBlocks* freed,
                const std::string& plugin, PluginEntryPoint read,
                std::shared_ptr<CarrierGate> gate, MallocBlock copy,
                uint32_t length, uint32_t stream) {
  streams.RegisterCarrier(true);
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out, copy.get(), length, stream);
  read(&in, &out);
  streams.RegisterCarrier(false);
  if (freed != nullptr && copy && !freed->Retire(copy.release())) {
    CORE_LOG(VZ_LEVEL_WARNING,
             "plugin %s released block %p of a direct request, which was "
             "freed already; not freed again",
             plugin.c_str(), in.data);
  }
  copy.reset();
  gate->Leave();
}

}  // namespace

void EventBus::DirectRequest(const _EventParmsIn& in, _EventParmsOut& out) {
  streams_.Uncancel(in.stream);
  const uint32_t match = DirectMatchValue(in.class_);
  struct Target {
    PluginEntryPoint read;
    std::shared_ptr<CarrierGate> gate;
    std::string fileName;  // checking mode only
  };
  std::vector<Target> targets;
  try {
    plugins_.ForEach([&](const PLUGININFO& plugin) {
      if (plugin.info.wantsReader && plugin.Read != nullptr &&
          Subscribes(plugin.info, in.kinds, match)) {
        // In the list before its gate is entered, so that a failed growth
        // leaves no gate entered for a carrier that never starts.
        targets.push_back({plugin.Read, plugin.carriers,
                           checkBlocks_ ? plugin.fileName : std::string()});
        if (!plugin.carriers->Enter()) targets.pop_back();
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    for (Target& target : targets) target.gate->Leave();
    throw;
  }

  FreedBlocks* const freed = checkBlocks_ ? &freedBlocks_ : nullptr;
  for (Target& target : targets) {
    MallocBlock copy;
    uint32_t length = 0;
    if (in.data != nullptr && in.length != 0) {
      copy.reset(std::malloc(in.length));
      if (copy) {
        std::memcpy(copy.get(), in.data, in.length);
        length = in.length;
      }
    }
    try {
      std::thread(RunCarrier, std::ref(streams_), freed,
                  std::move(target.fileName), target.read, target.gate,
                  std::move(copy), length, in.stream)
          .detach();
    } catch (const std::system_error&) {
      // No thread: this plugin does not get the request.
      target.gate->Leave();
    } catch (const std::bad_alloc&) {
      target.gate->Leave();
    }
  }
  out.result = VZ_RESULT_DONE;
}

namespace {

// The text of a log event: up to its NUL, or, when a plugin left that out,
// its `length` bytes (cut to what a line holds), copied to `buffer`. A
// `length` of 0 says nothing of the text's size: it is read up to its NUL,
// cut to what a line holds.
const char* LogText(const _EventParmsIn& event,
                    char (&buffer)[kLogTextCapacity]) {
  const char* text = static_cast<const char*>(event.data);
  if (text == nullptr ||
      (event.length != 0 && std::memchr(text, '\0', event.length) != nullptr)) {
    return text;
  }
  const std::size_t n =
      event.length == 0
          ? strnlen(text, kLogTextCapacity - 1)
          : std::min<std::size_t>(event.length, kLogTextCapacity - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

void EventBus::PostEvent(const _EventParmsIn& in, _EventParmsOut& out) {
  _EventParmsIn record = in;
  if (IsLogEvent(record)) {
    char bounded[kLogTextCapacity];
    sink_.Write(record.source, record.level, LogText(record, bounded));
    if (record.level == VZ_LEVEL_DEBUG) return;
  }
  if (stopRequested_.load()) {
    out.result = VZ_RESULT_REFUSED;
    return;
  }

  const bool gated =
      (record.kinds & VZ_KIND_1) != 0 && (record.class_ & VZ_CLASS_GATED) != 0;
  if (gated) {
    int32_t verdict = admissionGate_.Admit(record.source, record.admit == 1,
                                           throttling_.load());
    if (verdict != VZ_RESULT_DONE) {
      out.result = verdict;
      return;
    }
  }

  if (record.data != nullptr && record.length != 0) {
    void* copy = std::malloc(record.length);
    if (copy == nullptr) {
      if (gated) admissionGate_.Forget(record.source);
      out.result = VZ_RESULT_NO_MEMORY;
      return;
    }
    std::memcpy(copy, record.data, record.length);
    record.data = copy;
  } else {
    record.data = nullptr;
    record.length = 0;
  }

  bool queued = false;
  bool wake = false;
  try {
    if (record.stream != 0 &&
        !streams_.ClaimReaderSlot(record.stream, record.data)) {
      std::free(record.data);
      out.result = VZ_RESULT_REFUSED;
      return;
    }

    // The stop may have come since the test above. Asked again under the
    // lock that RequestStop and the dispatch loop take, it keeps any record
    // from landing in a queue that the loop has already left for good.
    MutexLock lock(&queueLock_, MutexLock::kBriefly);
    if (!stopRequested_.load()) {
      wake = queue_.Push(record);
      queued = true;
    }
  } catch (const std::bad_alloc&) {
    // The queue lock is released by now. Nothing of the post stays.
    streams_.ClearReaderSlot(record.data);
    std::free(record.data);
    if (gated) admissionGate_.Forget(record.source);
    throw;
  }
  if (!queued) {
    streams_.ClearReaderSlot(record.data);
    std::free(record.data);
    out.result = VZ_RESULT_REFUSED;
    return;
  }
  // A loop that is not waiting takes the record without being woken.
  if (wake) queueCondition_.Signal();
  out.result = VZ_RESULT_DONE;
}
