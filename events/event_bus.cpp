// The plugin-event entry: the one way plugins (and the core's own log lines
// and documents) call the core.
#include "events/event_bus.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "abi/call_blocks.h"
#include "abi/entry_point_call.h"
#include "abi/match.h"
#include "base/rate_limited_count.h"
#include "base/time_units.h"
#include "events/entry_calls.h"
#include "log/log_message.h"

namespace vz {

namespace {

// The one bus of the process, set by its constructor and cleared by its
// destructor, which then waits out the calls that may still be using it.
std::atomic<EventBus*> busInstance{nullptr};
constinit EntryCalls entryCalls;
// How long the bus, going away, waits for calls of the entry still inside
// it. Once claims are refused nothing in a call waits for long, so this is
// only reached by a call stuck in the system (a console write).
constexpr std::chrono::seconds kEntryDrainTime(5);

bool CheckBlocksRequested() {
  const char* value = std::getenv("VUZOZOR_CHECK_BLOCKS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Set while this thread reports a call that ran out of memory: the report's
// own log line may run out too, and is then not reported again.
thread_local bool reportingNoMemory = false;

// Set while the core posts one of its own documents through
// CoreDocumentEntry: the queue's bound does not apply to it.
thread_local bool postingCoreDocument = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CorePluginEventEntry(
    _EventParmsIn* in, _EventParmsOut* out) {
  entryCalls.Enter();
  EventBus* const bus = busInstance.load(std::memory_order_seq_cst);
  int32_t rc = -1;
  if (bus != nullptr) {
    rc = bus->PluginEvent(in, out);
  } else if (out != nullptr) {
    // Before the bus or after it: nothing can be done, and nothing is.
    out->result = VZ_RESULT_REFUSED;
  }
  entryCalls.Leave();
  return rc;
}

EventBus::EventBus(Logger& logger, const PluginList& plugins, SendFunction send,
                   QueueBounds bounds)
    : logger_(logger),
      plugins_(plugins),
      send_(std::move(send)),
      checkBlocks_(CheckBlocksRequested()),
      bounds_(bounds),
      queue_(bounds) {
  busInstance.store(this, std::memory_order_release);
  logger_.AttachForwarder(this);
}

EventBus::~EventBus() {
  logger_.DetachForwarder();
  EventBus* self = this;
  busInstance.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst);
  // A carrier waiting for its slot would hold its call in the bus.
  streams_.RefuseClaims();
  if (!entryCalls.WaitForNoneFor(kEntryDrainTime)) {
    // Freeing the bus under those calls would crash them. The line is no
    // longer forwarded; the sink still takes it.
    logger_.Log(VZ_LEVEL_CRITICAL,
                "plugin-event calls still running after 5 seconds at exit; "
                "waiting for them");
    while (!entryCalls.WaitForNoneFor(std::chrono::hours(1))) continue;
  }
  for (const _EventParmsIn& record : queue_) std::free(record.data);
}

void EventBus::RequestStop() {
  {
    MutexLock lock(&queueLock_);
    if (!stopRequested_.load()) stopRequestedAt_.store(CoarseNowNs());
    stopRequested_ = true;
  }
  queueCondition_.Signal();
}

void EventBus::ReportLeaks(bool freeBlocks) {
  const void* previous = nullptr;
  // In block order, one pair per holder: each block is freed once.
  for (const auto& [block, owner] : ownership_.TakeAll()) {
    logger_.Log(VZ_LEVEL_DEBUG, "address %p leaked by plugin %08lX", block,
                static_cast<unsigned long>(owner));
    if (freeBlocks && block != previous) DisposeBlock(const_cast<void*>(block));
    previous = block;
  }
}

int32_t EventBus::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  if (in == nullptr || out == nullptr) {
    if (out != nullptr) out->result = VZ_RESULT_REFUSED;
    logger_.Log(VZ_LEVEL_WARNING,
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
    ReportNoMemory(*in);
    return -1;
  }
  return 0;
}

void EventBus::ReportNoMemory(const _EventParmsIn& in) {
  uint64_t calls = 0;
  if (reportingNoMemory || !noMemoryReports_.Count(calls, CoarseNowNs())) {
    return;
  }
  reportingNoMemory = true;
  logger_.Log(VZ_LEVEL_WARNING,
              "plugin-event call of module %08lX kinds 0x%lx ran out of "
              "memory (%llu more such calls since the last report)",
              static_cast<unsigned long>(in.source),
              static_cast<unsigned long>(in.kinds),
              static_cast<unsigned long long>(calls - 1));
  reportingNoMemory = false;
}

void EventBus::ForwardLog(const _EventParmsIn& event) {
  _EventParmsOut out;
  out.size = sizeof out;
  out.version = 1;
  out.result = 0;
  try {
    PostEvent(event, out);
  } catch (const std::bad_alloc&) {
    ReportNoMemory(event);
  }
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

void EventBus::RunOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  // The first row that applies runs. The three whole `kinds` values of the
  // plugin interface select an operation; any other value is an event,
  // posted by a module or, from source 0, a direct request.
  static constexpr Operation kOperations[] = {
      {VZ_KINDS_RELEASE, Source::kAny, &EventBus::ReleaseOperation},
      {VZ_KINDS_SEND, Source::kAny, &EventBus::SendOperation},
      {VZ_KINDS_CANCEL, Source::kZero, &EventBus::CancelOperation},
      {kAnyKinds, Source::kZero, &EventBus::DirectRequest},
      {kAnyKinds, Source::kModule, &EventBus::PostOperation},
  };
  // Unrolled over the rows, so that each call is a direct one.
  const auto runFirstThatApplies = [&]<std::size_t... row>(
      std::index_sequence<row...>) {
    (void)((kOperations[row].Applies(in) &&
            ((this->*kOperations[row].run)(in, out), true)) ||
           ...);
  };
  runFirstThatApplies(std::make_index_sequence<std::size(kOperations)>());
}

void EventBus::ReleaseOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  out.result = VZ_RESULT_DONE;
  std::size_t removed = 0;
  if (!checkBlocks_) {
    if (ownership_.ReleaseBlock(in.data, in.source, &removed)) {
      DisposeBlock(in.data);
    }
    if (removed != 0) CountReleased(plugins_.CountersOf(in.source), removed);
    return;
  }
  bool second;
  {
    MutexLock lock(&disposeLock_);
    second = ownership_.ReleaseBlock(in.data, in.source, &removed) &&
             !DisposeBlock(in.data);
  }
  if (removed != 0) CountReleased(plugins_.CountersOf(in.source), removed);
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
  logger_.Log(VZ_LEVEL_WARNING,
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
  if (!send_(in.source, in.data, in.length)) {
    out.result = VZ_RESULT_REFUSED;
    return;
  }
  if (PluginCounters* counters = plugins_.CountersOf(in.source)) {
    CountRelaxed(counters->sends);
  }
  out.result = VZ_RESULT_DONE;
}

void EventBus::CancelOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  streams_.Cancel(in.stream);
  out.result = VZ_RESULT_DONE;
}

namespace {

// At most one line a second about refused carriers, with the count since
// the line before.
constinit RateLimitedCount carrierRefusals(kNanosecondsPerSecond);

// What one carrier needs; the thread owns it.
struct Carrier {
  PluginEntryPoint read;
  std::string fileName;
  MallocBlock copy;
  uint32_t length = 0;
  uint32_t stream = 0;
  StreamRegistry* streams;
  // Checking mode only: tells a copy the plugin gave to the release
  // operation.
  FreedBlocks* freed;
  KeyedRateLimit* throws;
  Logger* logger;
};

// Runs one plugin's Read for a direct request, then frees the request's
// copy. Its thread leaves the plugin's gate right after.
void RunCarrier(void* arg) {
  std::unique_ptr<Carrier> carrier(static_cast<Carrier*>(arg));
  carrier->streams->RegisterCarrier(true);
  _ReadParmsIn in;
  _ReadParmsOut out;
  FillReadBlocks(in, out, carrier->copy.get(), carrier->length,
                 carrier->stream);
  const EntryPointCall call =
      CallEntryPoint(carrier->fileName.c_str(), carrier->read, &in, &out);
  carrier->streams->RegisterCarrier(false);
  uint64_t count = 0;
  if (call.threw && carrier->throws->Count(carrier->fileName.c_str(), count)) {
    carrier->logger->Log(VZ_LEVEL_CRITICAL,
                         VZ_ENTRY_POINT_THREW_FORMAT
                         " (%llu carriers since the last line)",
                         carrier->fileName.c_str(), "Read", call.what,
                         static_cast<unsigned long long>(count));
  }
  if (carrier->freed != nullptr && carrier->copy &&
      !carrier->freed->Retire(carrier->copy.release())) {
    carrier->logger->Log(
        VZ_LEVEL_WARNING,
        "plugin %s released block %p of a direct request, which was "
        "freed already; not freed again",
        carrier->fileName.c_str(), in.data);
  }
}

// Who made a direct request: the plugin whose entry point the thread is in,
// or the thread.
std::string Requester() {
  if (const char* plugin = CallingPluginFileName()) {
    return std::string("plugin ") + plugin;
  }
  return "thread " + std::to_string(syscall(SYS_gettid));
}

}  // namespace

void EventBus::ReportRefusedCarrier(const std::string& reader,
                                    const char* reason) {
  uint64_t count = 0;
  if (!carrierRefusals.Count(count)) return;
  logger_.Log(VZ_LEVEL_WARNING,
              "direct request from %s refused to plugin %s: %s (%llu refused "
              "since the last line)",
              Requester().c_str(), reader.c_str(), reason,
              static_cast<unsigned long long>(count));
}

void EventBus::DirectRequest(const _EventParmsIn& in, _EventParmsOut& out) {
  streams_.Uncancel(in.stream);
  const uint32_t match = DirectMatchValue(in.class_);
  struct Target {
    PluginEntryPoint read;
    std::shared_ptr<CarrierGate> gate;
    std::string fileName;
    const char* refusal;  // null: the gate was entered and a place reserved
  };
  carrierThreads_.Reap();
  std::vector<Target> targets;
  try {
    plugins_.ForEach([&](const PLUGININFO& plugin) {
      if (!plugin.info.wantsReader || plugin.Read == nullptr ||
          !Subscribes(plugin.info, in.kinds, match)) {
        return true;
      }
      // In the list before its gate is entered, so that a failed growth
      // leaves no gate entered for a carrier that never starts.
      targets.push_back(
          {plugin.Read, plugin.carriers, plugin.fileName, nullptr});
      switch (plugin.carriers->Enter()) {
        case CarrierGate::Entry::kClosing:
          // No reader any more: left out, as one that does not match.
          targets.pop_back();
          break;
        case CarrierGate::Entry::kFull:
          targets.back().refusal =
              "as many of its carriers are in its Read as one plugin may have";
          break;
        case CarrierGate::Entry::kEntered:
          if (!carrierThreads_.Reserve()) {
            plugin.carriers->Leave();
            plugin.carriers->ThreadEnded();
            targets.back().refusal =
                "as many carrier threads run as the core allows";
          }
          break;
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    for (Target& target : targets) {
      if (target.refusal != nullptr) continue;
      carrierThreads_.Unreserve();
      target.gate->Leave();
      target.gate->ThreadEnded();
    }
    throw;
  }

  FreedBlocks* const freed = checkBlocks_ ? &freedBlocks_ : nullptr;
  bool refused = false;
  for (Target& target : targets) {
    if (target.refusal != nullptr) {
      refused = true;
      ReportRefusedCarrier(target.fileName, target.refusal);
      continue;
    }
    char failure[192];
    if (StartCarrier(target.read, target.gate, target.fileName, in, freed,
                     failure)) {
      continue;
    }
    refused = true;
    carrierThreads_.Unreserve();
    target.gate->Leave();
    target.gate->ThreadEnded();
    ReportRefusedCarrier(target.fileName, failure);
  }
  // Done only when every matching reader got its carrier.
  out.result = refused ? VZ_RESULT_REFUSED : VZ_RESULT_DONE;
}

bool EventBus::StartCarrier(PluginEntryPoint read,
                            const std::shared_ptr<CarrierGate>& gate,
                            const std::string& fileName,
                            const _EventParmsIn& in, FreedBlocks* freed,
                            char (&failure)[192]) {
  std::unique_ptr<Carrier> carrier;
  try {
    carrier.reset(new Carrier{read, fileName, nullptr, 0, in.stream, &streams_,
                              freed, &carrierThrows_, &logger_});
  } catch (const std::bad_alloc&) {
    std::snprintf(failure, sizeof failure, "no memory for its thread");
    return false;
  }
  if (in.data != nullptr && in.length != 0) {
    carrier->copy.reset(std::malloc(in.length));
    if (!carrier->copy) {
      std::snprintf(failure, sizeof failure,
                    "no memory for the copy of its data");
      return false;
    }
    std::memcpy(carrier->copy.get(), in.data, in.length);
    carrier->length = in.length;
  }
  if (!carrierThreads_.Start(RunCarrier, carrier.get(), gate, failure)) {
    return false;
  }
  carrier.release();  // the thread's now
  return true;
}

void EventBus::PostOperation(const _EventParmsIn& in, _EventParmsOut& out) {
  // A plugin's log line is written to the sink here; the core's own lines
  // were written by the logger before they were forwarded.
  if (IsLogEvent(in)) {
    char bounded[kLogTextCapacity];
    logger_.WriteToSink(in.source, in.level, LogText(in, bounded));
    if (in.level == VZ_LEVEL_DEBUG) return;
  }
  PostEvent(in, out);
}

// What a post has taken so far: the copy of its data, its source's
// admission, its reader slot. Each is given back when the post leaves
// without its commit, by refusal or by exception; the commit hands all of
// them to the queued record.
class EventBus::PendingPost {
 public:
  PendingPost(EventBus& bus, const _EventParmsIn& in) : record(in), bus_(bus) {
    record.data = nullptr;
    record.length = 0;
  }
  PendingPost(const PendingPost&) = delete;
  PendingPost& operator=(const PendingPost&) = delete;
  ~PendingPost() {
    if (committed_) return;
    if (slotClaimed_) bus_.streams_.ClearReaderSlot(record.data);
    std::free(record.data);
    if (admitted_) bus_.admissionGate_.Forget(record.source);
  }

  // The source passed the admission gate with this event.
  void Admitted() { admitted_ = true; }
  // The source stays admitted though the event goes: for a refusal that
  // ends one stream, not the source's run of gated events.
  void KeepAdmission() { admitted_ = false; }
  // Copies the `length` bytes at `data` (none: nothing); false when there
  // is no memory for them.
  bool Copy(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) return true;
    void* copy = std::malloc(length);
    if (copy == nullptr) return false;
    std::memcpy(copy, data, length);
    record.data = copy;
    record.length = length;
    return true;
  }
  // The copy waits in the posting carrier's reader slot; false when the
  // stream is cancelled or the thread is no carrier.
  bool ClaimSlot() {
    if (!bus_.streams_.ClaimReaderSlot(record.stream, record.data)) {
      return false;
    }
    slotClaimed_ = record.data != nullptr;
    return true;
  }
  // The queue holds the record now, with all it took.
  void Commit() { committed_ = true; }

  // The record to queue: the event, with the copy in place of its data.
  _EventParmsIn record;

 private:
  EventBus& bus_;
  bool admitted_ = false;
  bool slotClaimed_ = false;
  bool committed_ = false;
};

void EventBus::PostEvent(const _EventParmsIn& in, _EventParmsOut& out) {
  const _EventParmsIn& record = in;
  const bool logLine = IsLogEvent(record);
  if (stopRequested_.load()) {
    out.result = VZ_RESULT_REFUSED;
    return;
  }

  PendingPost post(*this, record);
  const bool gated =
      (record.kinds & VZ_KIND_1) != 0 && (record.class_ & VZ_CLASS_GATED) != 0;
  if (gated) {
    int32_t verdict = admissionGate_.Admit(record.source, record.admit == 1,
                                           throttling_.load());
    if (verdict != VZ_RESULT_DONE) {
      if (verdict == VZ_RESULT_THROTTLED) {
        if (PluginCounters* counters = plugins_.CountersOf(record.source)) {
          CountRelaxed(counters->refusedThrottling);
        }
      }
      out.result = verdict;
      return;
    }
    post.Admitted();
  }
  const bool bounded = logLine || !postingCoreDocument;
  // In a flood, refused before it costs a copy.
  if (bounded && QueueWithoutLock().MaybeFull()) {
    RefuseAtBound(record, out);
    return;
  }
  if (!post.Copy(record.data, record.length)) {
    out.result = VZ_RESULT_NO_MEMORY;
    return;
  }
  if (record.stream != 0 && !post.ClaimSlot()) {
    post.KeepAdmission();
    out.result = VZ_RESULT_REFUSED;
    return;
  }

  bool queued = false;
  bool wake = false;
  {
    // The stop may have come since the test above. Asked again under the
    // lock that RequestStop and the dispatch loop take, it keeps any record
    // from landing in a queue that the loop has already left for good.
    MutexLock lock(&queueLock_, MutexLock::kBriefly);
    if (stopRequested_.load()) {
      // Every later post is refused before the gate: the admission no
      // longer matters, and is left as it was.
      post.KeepAdmission();
      out.result = VZ_RESULT_REFUSED;
      return;
    }
    queued = queue_.Push(post.record, bounded, wake);
    if (queued) post.Commit();
  }
  if (!queued) {
    RefuseAtBound(record, out);
    return;
  }
  // A loop that is not waiting takes the record without being woken. The
  // post is counted there too, as the loop takes it: no locked add here.
  if (wake) queueCondition_.Signal();
  out.result = VZ_RESULT_DONE;
}

void EventBus::RefuseAtBound(const _EventParmsIn& record, _EventParmsOut& out) {
  refusals_.Count(record.source, IsLogEvent(record));
  if (PluginCounters* counters = plugins_.CountersOf(record.source)) {
    CountRelaxed(counters->refusedBound);
  }
  out.result = VZ_RESULT_THROTTLED;
}

EventBus::QueueFigures EventBus::TakeQueueFigures() {
  QueueFigures figures;
  {
    MutexLock lock(&queueLock_, MutexLock::kBriefly);
    figures.events = queue_.held();
    figures.highest = queue_.TakeHighest();
    figures.bytes = queue_.bytes();
  }
  figures.dropped =
      refusals_.total() + undelivered_.load(std::memory_order_relaxed);
  return figures;
}

extern "C" int32_t CoreDocumentEntry(_EventParmsIn* in, _EventParmsOut* out) {
  postingCoreDocument = true;
  const int32_t rc = CorePluginEventEntry(in, out);
  postingCoreDocument = false;
  return rc;
}

}  // namespace vz
