// Fuzzes the plugin-event entry against the real event bus, hosted by the
// plugin test kit with two plugins (event_entry_plugin.cpp): several threads
// post events, log lines and gated events, keep and give back blocks (twice,
// in checking mode), send, cancel streams, make direct requests whose
// carriers post on their stream, push documents and packets, and make calls
// the kit must report; then the harness closes.
//
// Input: one byte of settings (bit 0 checking mode, bits 1-2 modulo 3 the
// number of threads less 2, bit 3 the second plugin has a reader, bit 4 no
// supervisor, bit 5 blocks still kept at the end are left to the kit's leak
// report), then the operations, split evenly between the threads: an
// operation byte and the bytes it reads (zeros once the input runs short).
//
// Checked after the close: every delivery had the bytes posted; every event,
// document and request the core accepted reached each plugin it matched
// exactly once and nothing else did; every block kept and not given back is
// what the kit reports leaked, nothing else is; a second release is refused
// exactly when the core says so; the kit reports exactly the bad calls made
// on purpose, and the close ends in time.
#include <dlfcn.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>
#include <vuzozor/testkit.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_entry_plugin.h"

#ifndef VZ_FUZZ_PLUGIN_A
#error "VZ_FUZZ_PLUGIN_A and VZ_FUZZ_PLUGIN_B name the plugin files"
#endif

namespace {

// Standard error as it was before libFuzzer's -close_fd_mask closed it.
int reportFd = 2;

#define VZ_CHECK(condition)                                        \
  do {                                                             \
    if (!(condition)) {                                            \
      dprintf(reportFd, "check failed at line %d: %s\n", __LINE__, \
              #condition);                                         \
      std::abort();                                                \
    }                                                              \
  } while (0)

constexpr int kPlugins = 2;
// Operations per input: a few milliseconds of work.
constexpr int kMaxOperations = 256;

// In checking mode the core remembers the blocks it freed until 1024 more or
// 16 MiB more are freed after them (FreedBlocks); a second release after
// that would free a block that may by then be another's, as the header
// warns. So a harness in checking mode runs only as many operations as
// cannot free that much: each is charged what it may free at most (a
// request: two copies and six carrier posts; any operation: two of the
// core's lines), and one that does not fit is skipped.
constexpr uint64_t kFreeableBlocks = 1000;
constexpr uint64_t kFreeableBytes = uint64_t{15} << 20;
constexpr uint64_t kBlocksPerOperation = 10;
constexpr uint64_t kBytesPerOperation = 2 * (70001 + 16) + 8 * (512 + 16);
constexpr uint64_t kCheckingOperations = std::min(
    kFreeableBlocks / kBlocksPerOperation, kFreeableBytes / kBytesPerOperation);

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= Byte() << (8 * i);
    return value;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Lengths around the edges that matter: none, one, word and line sizes, a
// log line's capacity, a whole packet.
uint32_t LengthOf(uint32_t selector) {
  static constexpr uint32_t kLengths[] = {
      0,  1,   2,   3,   7,   8,   9,   15,   16,   17,    63,   64,
      65, 255, 256, 510, 511, 512, 513, 4095, 4097, 65536, 70001};
  constexpr uint32_t n = sizeof kLengths / sizeof kLengths[0];
  return selector < n ? kLengths[selector] : selector & 0x7F;
}

uint32_t ClassOf(uint32_t selector, Reader& input) {
  static constexpr uint32_t kClasses[] = {0,
                                          1,
                                          0x0F,
                                          0xFF,
                                          0x100,
                                          0x0F00,
                                          0x00FF00FF,
                                          0x01000000,
                                          0x02000000,
                                          0x80000000u,
                                          0xFFFFFFFFu,
                                          VZ_CLASS_LOG,
                                          VZ_CLASS_GATED,
                                          VZ_CLASS_DOCUMENT};
  constexpr uint32_t n = sizeof kClasses / sizeof kClasses[0];
  return selector < n ? kClasses[selector] : input.Word(4);
}

// A post's kinds: any bits but the configuration bit, never one of the whole
// values that select an operation.
uint32_t KindsOf(uint32_t word) {
  uint32_t kinds = word & ~static_cast<uint32_t>(VZ_KIND_CONFIG);
  if (kinds == VZ_KINDS_RELEASE || kinds == VZ_KINDS_SEND) kinds |= 0x002;
  return kinds;
}

bool Matches(int plugin, uint32_t kinds, uint32_t match) {
  static constexpr uint32_t kKinds[VZ_KIND_COUNT] = {VZ_KIND_TABLE};
  for (int i = 0; i < 9; ++i) {
    if ((kinds & kKinds[i]) != 0 &&
        (vzfuzz::kMasks[plugin][i] & match) == match) {
      return true;
    }
  }
  return false;
}

uint32_t DeliveryMatch(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass << 1) & 0xFE000000u);
}

uint32_t DirectMatch(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass >> 1) & 0x7F800000u);
}

struct Settings {
  bool checking;
  int threads;
  bool secondReader;
  bool noSupervisor;
  bool leaveKept;
};

// What the threads did, for the checks after the close. Guarded by mutex.
struct Record {
  std::mutex mutex;
  std::vector<vzfuzz::Posted> posted;                  // events with a number
  std::vector<std::pair<uint64_t, uint32_t>> configs;  // number, keep bits
  // Direct requests the core took: labelled (number, kinds, class), and the
  // counts of the others per plugin.
  std::vector<std::pair<uint64_t, uint32_t>> requests;  // number, match mask
  uint64_t blankRequests[kPlugins] = {};
  uint64_t unlabelledRequests[kPlugins] = {};
  uint64_t packets[kPlugins] = {};
  uint64_t secondReleasesRefused = 0;
  bool nullIn = false, nullOut = false, badSize = false, badVersion = false;
  std::vector<std::string> problems;
};

class Run {
 public:
  Run(vzh_harness* h, const Settings& settings, vzfuzz::State* (&states)[2],
      Record& record, std::atomic<uint64_t>& nextSeq,
      std::atomic<uint64_t>& charged)
      : h_(h),
        settings_(settings),
        states_(states),
        record_(record),
        nextSeq_(nextSeq),
        charged_(charged) {}

  void Thread(Reader input) {
    for (int i = 0; i < kMaxOperations / settings_.threads && !input.empty();
         ++i) {
      if (settings_.checking && !Charge()) return;
      Operation(input);
    }
  }

 private:
  // Whether the harness may run one more operation in checking mode.
  bool Charge() {
    uint64_t charged = charged_.load();
    do {
      if (charged >= kCheckingOperations) return false;
    } while (!charged_.compare_exchange_weak(charged, charged + 1));
    return true;
  }

  void Operation(Reader& input) {
    switch (input.Byte() % 12) {
      case 0:
        Post(input, false);
        break;
      case 1:
        Log(input);
        break;
      case 2:
        Post(input, true);
        break;
      case 3:
        ReleaseKept(input);
        break;
      case 4:
        ReleaseOwn(input);
        break;
      case 5:
        Send(input);
        break;
      case 6:
        Cancel(input);
        break;
      case 7:
        Request(input);
        break;
      case 8:
        Document(input);
        break;
      case 9:
        Packet(input);
        break;
      case 10:
        BadCall(input);
        break;
      default:
        Raw(input);
        break;
    }
  }

  static void Reset(_EventParmsIn& in, uint32_t source) {
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.source = source;
  }

  int32_t Call(int plugin, _EventParmsIn& in) {
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    out.result = 77;  // not written for a level-0 line
    states_[plugin]->entry(&in, &out);
    return out.result;
  }

  // Gives `in` the number `seq` and data of `length` bytes; the data lives
  // in `bytes` until the call has returned.
  static void Label(_EventParmsIn& in, uint64_t seq, uint32_t length,
                    bool logLine, bool terminated,
                    std::vector<uint8_t>& bytes) {
    std::memcpy(in.reserved32, &seq, sizeof seq);
    bytes.resize(length);
    for (uint32_t at = 0; at < length; ++at) {
      bytes[at] = logLine ? static_cast<uint8_t>('a' + (seq + at) % 26)
                          : vzfuzz::PatternByte(seq, at);
    }
    if (logLine && terminated && length != 0) bytes[length - 1] = 0;
    in.data = length != 0 ? bytes.data() : nullptr;
    in.length = length;
  }

  void Posted(uint64_t seq, const _EventParmsIn& in, int32_t result) {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.posted.push_back({seq, in.kinds, in.class_, result});
  }

  // An ordinary or gated event of either plugin.
  void Post(Reader& input, bool gated) {
    const uint32_t who = input.Byte();
    const int plugin = who & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = gated ? VZ_KIND_GATE | (input.Byte() & VZ_KIND_BITS)
                     : KindsOf(input.Word(2));
    in.class_ = gated ? VZ_CLASS_GATED | (input.Byte() & 0xFF)
                      : ClassOf(input.Byte(), input);
    in.admit = static_cast<uint8_t>(gated ? input.Byte() & 1 : 0);
    in.stream = (who & 2) != 0 ? input.Byte() % 4 : 0;
    in.level = static_cast<int32_t>(input.Word(1));
    in.reserved44[0] = static_cast<uint8_t>(input.Byte() & 3);
    in.reserved44[1] = static_cast<uint8_t>(input.Byte() & 3);
    std::vector<uint8_t> bytes;
    const uint64_t seq = nextSeq_.fetch_add(1);
    // A log line has text, ending in its NUL.
    Label(in, seq, LengthOf(input.Byte()), IsLog(in), true, bytes);
    // A length without data: the core must not read it.
    if ((who & 4) != 0) in.data = nullptr;
    Posted(seq, in, Call(plugin, in));
  }

  static bool IsLog(const _EventParmsIn& in) {
    return in.source != 0 && (in.kinds & VZ_KIND_LOG) != 0 &&
           (in.class_ & VZ_CLASS_LOG) != 0;
  }

  // A log line: with or without its NUL counted, or up to its NUL.
  void Log(Reader& input) {
    const uint32_t who = input.Byte();
    const int plugin = who & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = VZ_KIND_LOG;
    in.class_ = VZ_CLASS_LOG;
    static constexpr int32_t kLevels[] = {0, 25, 50, 100, -1, 1000};
    in.level = kLevels[(who >> 1) % 6];
    in.reserved44[0] = static_cast<uint8_t>(input.Byte() & 1);
    const uint32_t size = 1 + LengthOf(input.Byte()) % 1024;
    std::vector<uint8_t> bytes;
    const uint64_t seq = nextSeq_.fetch_add(1);
    Label(in, seq, size, true, true, bytes);
    switch ((who >> 4) % 3) {
      case 0:  // the NUL counted
        break;
      case 1:  // up to the NUL
        in.length = 0;
        break;
      default:  // no NUL within `length`
        if (size > 1) in.length = size - 1;
        break;
    }
    Posted(seq, in, Call(plugin, in));
  }

  void ReleaseKept(Reader& input) {
    const uint32_t who = input.Byte();
    const int plugin = who & 1;
    const uint32_t pick = input.Word(2);
    vzfuzz::State& state = *states_[plugin];
    void* block;
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.kept.empty()) return;
      const std::size_t at = pick % state.kept.size();
      block = state.kept[at].block;
      seq = state.kept[at].seq;
      state.kept.erase(state.kept.begin() + static_cast<std::ptrdiff_t>(at));
    }
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = VZ_KINDS_RELEASE;
    in.data = block;
    const int32_t first = Call(plugin, in);
    if (first != VZ_RESULT_DONE) {
      std::lock_guard<std::mutex> lock(record_.mutex);
      const char* what = "a carrier's post";
      for (const auto& [number, keep] : record_.configs) {
        if (number == seq) what = "a document";
      }
      for (const vzfuzz::Posted& event : record_.posted) {
        if (event.seq == seq) what = "a post";
      }
      dprintf(reportFd, "kept block from %s, ", what);
      dprintf(reportFd,
              "release of kept block %p (number %llu) by plugin %d: result "
              "%d, checking mode %d\n",
              block, static_cast<unsigned long long>(seq), plugin, first,
              settings_.checking ? 1 : 0);
    }
    VZ_CHECK(first == VZ_RESULT_DONE);
    // Only checking mode may be asked to recognise a block freed already.
    if (!settings_.checking || (who & 2) == 0) return;
    const int32_t second = Call(plugin, in);
    VZ_CHECK(second == VZ_RESULT_DONE || second == VZ_RESULT_REFUSED);
    if (second == VZ_RESULT_REFUSED) {
      std::lock_guard<std::mutex> lock(record_.mutex);
      ++record_.secondReleasesRefused;
    }
  }

  // A block of the plugin's own, or none: the core frees it.
  void ReleaseOwn(Reader& input) {
    const int plugin = input.Byte() & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = VZ_KINDS_RELEASE;
    const uint32_t length = LengthOf(input.Byte());
    in.data = length != 0 ? std::malloc(length) : nullptr;
    VZ_CHECK(Call(plugin, in) == VZ_RESULT_DONE);
  }

  void Send(Reader& input) {
    const uint32_t who = input.Byte();
    const int plugin = who & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = VZ_KINDS_SEND;
    const uint32_t length = LengthOf(input.Byte());
    // A block with no length, or a length with no block.
    in.data = length != 0 || (who & 2) != 0 ? std::malloc(length + 1) : nullptr;
    if (in.data != nullptr) std::memset(in.data, 0x5A, length + 1);
    in.length = (who & 4) != 0 ? 0 : length;
    const bool writable = in.data != nullptr && in.length != 0;
    const int32_t result = Call(plugin, in);
    VZ_CHECK(result == (writable && !settings_.noSupervisor
                            ? VZ_RESULT_DONE
                            : VZ_RESULT_REFUSED));
  }

  void Cancel(Reader& input) {
    _EventParmsIn in;
    Reset(in, 0);
    in.kinds = VZ_KINDS_CANCEL;
    in.stream = input.Byte() % 4;
    VZ_CHECK(Call(input.Byte() & 1, in) == VZ_RESULT_DONE);
  }

  // A direct request; a labelled one tells its carriers what to do.
  void Request(Reader& input) {
    const uint32_t who = input.Byte();
    _EventParmsIn in;
    Reset(in, 0);
    in.kinds = KindsOf(input.Word(2));
    if (in.kinds == VZ_KINDS_CANCEL) in.kinds = VZ_KIND_USER_010;
    in.class_ = ClassOf(input.Byte(), input);
    in.stream = input.Byte() % 4;
    const uint32_t length = LengthOf(input.Byte());
    const uint8_t orders = static_cast<uint8_t>(input.Byte());
    std::vector<uint8_t> bytes(length);
    const uint64_t seq = nextSeq_.fetch_add(1);
    for (uint32_t at = 0; at < length; ++at) {
      bytes[at] = vzfuzz::PatternByte(seq, at);
    }
    if (length >= vzfuzz::kLabelledRequest) {
      std::memcpy(bytes.data(), &seq, sizeof seq);
      bytes[8] = orders;
    }
    in.data = length != 0 ? bytes.data() : nullptr;
    in.length = length;
    if ((who & 2) != 0) in.data = nullptr;
    const int32_t result = Call(who & 1, in);
    VZ_CHECK(result == VZ_RESULT_DONE || result == VZ_RESULT_REFUSED);
    if (result != VZ_RESULT_DONE) return;
    const bool hasData = in.data != nullptr && in.length != 0;
    uint32_t targets = 0;
    for (int plugin = 0; plugin < kPlugins; ++plugin) {
      if (!states_[plugin]->wantsReader ||
          !Matches(plugin, in.kinds, DirectMatch(in.class_))) {
        continue;
      }
      targets |= 1u << plugin;
    }
    std::lock_guard<std::mutex> lock(record_.mutex);
    if (hasData && length >= vzfuzz::kLabelledRequest) {
      record_.requests.emplace_back(seq, targets);
      return;
    }
    for (int plugin = 0; plugin < kPlugins; ++plugin) {
      if ((targets & (1u << plugin)) == 0) continue;
      if (!hasData && in.stream == 0) {
        ++record_.blankRequests[plugin];
      } else {
        ++record_.unlabelledRequests[plugin];
      }
    }
  }

  // A configuration document, as the core posts it: to every plugin's
  // IOCTL code 2.
  void Document(Reader& input) {
    const uint32_t keep = input.Byte() & 3;
    const uint32_t length = 11 + LengthOf(input.Byte()) % 600;
    const uint64_t seq = nextSeq_.fetch_add(1);
    std::vector<uint8_t> bytes(length);
    bytes[0] = 'F';
    bytes[1] = 'Z';
    std::memcpy(&bytes[2], &seq, sizeof seq);
    bytes[10] = static_cast<uint8_t>(keep);
    for (uint32_t at = 11; at < length; ++at) {
      bytes[at] = vzfuzz::PatternByte(seq, at - 11);
    }
    vzh_event event{};
    event.source = VZ_CORE_MODULE_ID;
    event.kinds = VZ_KIND_CONFIG;
    event.class_ = VZ_CLASS_DOCUMENT;
    event.data = bytes.data();
    event.length = length;
    const int32_t result = vzh_push_event(h_, &event);
    VZ_CHECK(result == VZ_RESULT_DONE || result == VZ_RESULT_REFUSED);
    if (result != VZ_RESULT_DONE) return;
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.configs.emplace_back(seq, keep);
  }

  // A supervisor packet to either plugin or to a number nobody has; the
  // plugin sends it back.
  void Packet(Reader& input) {
    if (settings_.noSupervisor) return;
    const uint32_t number = input.Byte() % 3;
    const uint32_t length = LengthOf(input.Byte()) % 1024;
    std::vector<uint8_t> payload(length, 0xA5);
    const uint32_t target = (0x011u + number) << 20;
    VZ_CHECK(vzh_push_packet(h_, 5, target, payload.data(), length) == 0);
    if (number == kPlugins) return;
    std::lock_guard<std::mutex> lock(record_.mutex);
    ++record_.packets[number];
  }

  // Calls the kit must report: a missing block, a wrong size or version.
  void BadCall(Reader& input) {
    const uint32_t how = input.Byte() % 4;
    const int plugin = input.Byte() & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = VZ_KIND_USER_080;  // nobody subscribes
    _EventParmsOut out{};
    out.size = sizeof out;
    out.version = 1;
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      if (how == 0) record_.nullIn = true;
      if (how == 1) record_.nullOut = true;
      if (how == 2) record_.badSize = true;
      if (how == 3) record_.badVersion = true;
    }
    if (how == 2) in.size = sizeof in - 8;
    if (how == 3) out.version = 2;
    const int32_t rc = states_[plugin]->entry(how == 0 ? nullptr : &in,
                                              how == 1 ? nullptr : &out);
    VZ_CHECK(how >= 2 ? rc == 0 && out.result == VZ_RESULT_DONE : rc == -1);
    if (how == 0) VZ_CHECK(out.result == VZ_RESULT_REFUSED);
  }

  // Any words at all, but the operations that take a block.
  void Raw(Reader& input) {
    const uint32_t who = input.Byte();
    const int plugin = who & 1;
    _EventParmsIn in;
    Reset(in, vzfuzz::kPluginIds[plugin]);
    in.kinds = KindsOf(input.Word(2));
    in.class_ = input.Word(4);
    in.stream = input.Word(4);
    in.level = static_cast<int32_t>(input.Word(4));
    in.admit = static_cast<uint8_t>(input.Byte());
    in.reserved44[0] = static_cast<uint8_t>(input.Byte() & 3);
    std::vector<uint8_t> bytes;
    const uint64_t seq = nextSeq_.fetch_add(1);
    const uint32_t length = LengthOf(input.Byte());
    // A log line read up to its NUL (length 0) must have one.
    const bool terminated = (who & 2) != 0 || length == 0;
    Label(in, seq, IsLog(in) && length == 0 ? 1 : length, IsLog(in), terminated,
          bytes);
    if (IsLog(in) && length == 0) in.length = 0;
    Posted(seq, in, Call(plugin, in));
  }

  vzh_harness* const h_;
  const Settings settings_;
  vzfuzz::State* (&states_)[2];
  Record& record_;
  std::atomic<uint64_t>& nextSeq_;
  std::atomic<uint64_t>& charged_;  // operations run in checking mode
};

// The plugin files stay open in this process for good, so that the host's
// load is a reference to the same library and their State outlives each
// harness.
vzfuzz::State* OpenPlugin(const char* path) {
  void* handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "event_entry fuzzer: %s\n", dlerror());
    std::abort();
  }
  auto state = reinterpret_cast<vzfuzz::StateFunction>(
      dlsym(handle, vzfuzz::kStateSymbol));
  VZ_CHECK(state != nullptr);
  return state();
}

void OnProblem(void* context, const char* problem) {
  static_cast<Record*>(context)->problems.emplace_back(problem);
}

// Would the core deliver the event to `plugin`'s Write?
bool Delivered(int plugin, const vzfuzz::Posted& posted) {
  if (posted.result != VZ_RESULT_DONE) return false;
  return Matches(plugin, posted.kinds, DeliveryMatch(posted.class_));
}

std::vector<uint64_t> Sorted(std::vector<uint64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The leak lines' blocks and owners: "address 0x... leaked by plugin 0011...".
std::vector<std::pair<const void*, uint32_t>> LeaksOf(
    const std::vector<std::string>& problems, std::size_t& other) {
  std::vector<std::pair<const void*, uint32_t>> leaks;
  for (const std::string& problem : problems) {
    void* block = nullptr;
    unsigned long owner = 0;
    const std::size_t at = problem.find("address ");
    if (at == std::string::npos ||
        std::sscanf(problem.c_str() + at, "address %p leaked by plugin %lX",
                    &block, &owner) != 2) {
      ++other;
      continue;
    }
    leaks.emplace_back(block, static_cast<uint32_t>(owner));
  }
  std::sort(leaks.begin(), leaks.end());
  return leaks;
}

std::size_t CoreLinesHolding(vzh_harness* h, const char* text,
                             const char* without) {
  std::size_t count = 0;
  const std::size_t n = vzh_capture_count(h);
  for (std::size_t i = 0; i < n; ++i) {
    const vzh_capture* capture = vzh_capture_at(h, i);
    if (capture == nullptr || capture->what != VZH_LOG ||
        capture->source != VZ_CORE_MODULE_ID) {
      continue;
    }
    if (std::strstr(capture->text, text) != nullptr &&
        (without == nullptr ||
         std::strstr(capture->text, without) == nullptr)) {
      ++count;
    }
  }
  return count;
}

void Check(vzh_harness* h, Record& record, vzfuzz::State* (&states)[2],
           int closed) {
  VZ_CHECK(closed == VZH_OK || closed == VZH_PROBLEMS);
  VZ_CHECK((closed == VZH_PROBLEMS) == !record.problems.empty());

  std::vector<vzfuzz::Posted> posted = record.posted;
  for (vzfuzz::State* state : states) {
    posted.insert(posted.end(), state->posted.begin(), state->posted.end());
  }
  std::vector<std::pair<const void*, uint32_t>> kept;
  uint64_t copiesReleased = 0;
  for (int plugin = 0; plugin < kPlugins; ++plugin) {
    vzfuzz::State& state = *states[plugin];
    VZ_CHECK(state.corrupt == 0);
    std::vector<uint64_t> written, configs, requests;
    for (const vzfuzz::Posted& event : posted) {
      if (Delivered(plugin, event)) written.push_back(event.seq);
    }
    for (const auto& [seq, keep] : record.configs) configs.push_back(seq);
    for (const auto& [seq, targets] : record.requests) {
      if ((targets & (1u << plugin)) != 0) requests.push_back(seq);
    }
    VZ_CHECK(Sorted(state.written) == Sorted(written));
    VZ_CHECK(Sorted(state.configs) == Sorted(configs));
    VZ_CHECK(Sorted(state.requests) == Sorted(requests));
    VZ_CHECK(state.blankReads ==
             record.blankRequests[plugin] + (state.wantsReader ? 1 : 0));
    VZ_CHECK(state.unlabelledReads == record.unlabelledRequests[plugin]);
    VZ_CHECK(state.packets == record.packets[plugin]);
    for (int32_t result : state.sendResults) {
      VZ_CHECK(result == VZ_RESULT_DONE);
    }
    for (const vzfuzz::Kept& block : state.kept) {
      kept.emplace_back(block.block, state.pluginId);
    }
    copiesReleased += state.copiesReleased;
  }
  std::sort(kept.begin(), kept.end());

  std::size_t other = 0;
  const auto leaks = LeaksOf(record.problems, other);
  VZ_CHECK(leaks == kept);

  // The problems that are not leaks are the bad calls, each seen.
  std::size_t expected = 0;
  const struct {
    bool made;
    const char* text;
  } calls[] = {{record.nullIn, "without its in-block"},
               {record.nullOut, "without its out-block"},
               {record.badSize, "_EventParmsIn whose size word"},
               {record.badVersion, "_EventParmsOut whose version word"}};
  for (const auto& call : calls) {
    std::size_t found = 0;
    for (const std::string& problem : record.problems) {
      if (problem.find(call.text) != std::string::npos) ++found;
    }
    VZ_CHECK(call.made == (found != 0));
    expected += found;
  }
  VZ_CHECK(expected == other);

  VZ_CHECK(CoreLinesHolding(h, "which was freed already", "direct request") ==
           record.secondReleasesRefused);
  VZ_CHECK(CoreLinesHolding(h, "of a direct request, which was freed already",
                            nullptr) == copiesReleased);

  // What the input did, to see what a corpus file covers.
  if (std::getenv("VZ_FUZZ_VERBOSE") != nullptr) {
    std::size_t done = 0, written = 0, reads = 0;
    for (const vzfuzz::Posted& event : posted) {
      done += event.result == VZ_RESULT_DONE;
    }
    for (vzfuzz::State* state : states) {
      written += state->written.size();
      reads += state->requests.size() + state->unlabelledReads;
    }
    std::fprintf(stderr,
                 "posted %zu, taken %zu, written %zu, documents %zu, reads "
                 "%zu, leaked %zu, second releases refused %llu, copies "
                 "released %llu, problems %zu\n",
                 posted.size(), done, written, record.configs.size(), reads,
                 leaks.size(),
                 static_cast<unsigned long long>(record.secondReleasesRefused),
                 static_cast<unsigned long long>(copiesReleased),
                 record.problems.size());
  }
}

// The harness of the inputs in progress: one input's, or with
// VZ_FUZZ_BATCH=N (long runs) N inputs' in a row, which the first of them
// sets up; the checks then cover the whole batch at its close.
struct Batch {
  vzh_harness* h = nullptr;
  Settings settings{};
  Record* record = nullptr;
  std::atomic<uint64_t> nextSeq{1};
  std::atomic<uint64_t> charged{0};
  long inputs = 0;
};

long BatchSize() {
  const char* text = std::getenv("VZ_FUZZ_BATCH");
  const long size = text != nullptr ? std::atol(text) : 1;
  return size > 0 ? size : 1;
}

void StartBatch(Batch& batch, vzfuzz::State* (&states)[2],
                const Settings& settings) {
  // The bus reads it when it is made.
  if (settings.checking) {
    setenv("VUZOZOR_CHECK_BLOCKS", "1", 1);
  } else {
    unsetenv("VUZOZOR_CHECK_BLOCKS");
  }
  batch.settings = settings;
  batch.nextSeq = 1;
  batch.charged = 0;
  batch.inputs = 0;
  for (int plugin = 0; plugin < kPlugins; ++plugin) {
    vzfuzz::State& state = *states[plugin];
    state.Reset();
    state.pluginId = vzfuzz::kPluginIds[plugin];
    state.index = plugin;
    state.wantsReader = plugin == 0 || settings.secondReader;
    state.checking = settings.checking;
    state.nextSeq = &batch.nextSeq;
  }
  batch.record = new Record;
  vzh_options options{};
  options.no_supervisor = settings.noSupervisor ? 1 : 0;
  options.quiet = 1;
  options.on_problem = OnProblem;
  options.context = batch.record;
  batch.h = vzh_new(&options);
  VZ_CHECK(batch.h != nullptr);
  VZ_CHECK(vzh_add_plugin(batch.h, VZ_FUZZ_PLUGIN_A) == 0);
  VZ_CHECK(vzh_add_plugin(batch.h, VZ_FUZZ_PLUGIN_B) == 0);
  VZ_CHECK(vzh_start(batch.h) == kPlugins);
}

void EndBatch(Batch& batch, vzfuzz::State* (&states)[2]) {
  const int closed = vzh_close(batch.h, 0);
  Check(batch.h, *batch.record, states, closed);
  vzh_free(batch.h);
  delete batch.record;
  batch.h = nullptr;
  batch.record = nullptr;
}

// What is still kept is given back now, or left to the kit's report.
void GiveBackKept(vzfuzz::State* (&states)[2]) {
  for (int plugin = 0; plugin < kPlugins; ++plugin) {
    std::vector<vzfuzz::Kept> kept;
    {
      std::lock_guard<std::mutex> lock(states[plugin]->mutex);
      kept.swap(states[plugin]->kept);
    }
    for (const vzfuzz::Kept& block : kept) {
      _EventParmsIn in{};
      _EventParmsOut out{};
      in.size = sizeof in;
      in.version = 1;
      out.size = sizeof out;
      out.version = 1;
      in.source = vzfuzz::kPluginIds[plugin];
      in.kinds = VZ_KINDS_RELEASE;
      in.data = block.block;
      states[plugin]->entry(&in, &out);
      VZ_CHECK(out.result == VZ_RESULT_DONE);
    }
  }
}

// The threads that run an input's slices, started once: a thread started
// per input would cost more than most inputs do.
class Workers {
 public:
  Workers() {
    for (int t = 0; t < kMaxThreads; ++t) {
      threads_.emplace_back([this, t] { Loop(t); });
      threads_.back().detach();  // they wait for good at the exit
    }
  }

  // Runs slice t on thread t and returns once every slice is done.
  void Run(::Run& run, std::vector<Reader>& slices) {
    std::unique_lock<std::mutex> lock(mutex_);
    run_ = &run;
    slices_ = &slices;
    busy_ = count_ = static_cast<int>(slices.size());
    ++generation_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  static constexpr int kMaxThreads = 4;

  void Loop(int t) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return generation_ != seen && t < count_; });
      seen = generation_;
      ::Run* run = run_;
      Reader slice = (*slices_)[static_cast<std::size_t>(t)];
      lock.unlock();
      run->Thread(slice);
      lock.lock();
      if (--busy_ == 0) changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;                // guarded by mutex_
  ::Run* run_ = nullptr;                   // guarded by mutex_
  std::vector<Reader>* slices_ = nullptr;  // guarded by mutex_
  int count_ = 0;  // slices of the input in progress; guarded by mutex_
  int busy_ = 0;   // slices not done yet; guarded by mutex_
  std::vector<std::thread> threads_;
};

vzfuzz::State* states[kPlugins];
Batch batch;

// A batch cut short by the end of the run is checked too.
void EndLastBatch() {
  if (batch.h != nullptr) EndBatch(batch, states);
}

}  // namespace

// libFuzzer's leak check runs after most inputs of this target (their
// malloc and free counts rarely agree, with the threads of the kit and the
// bus ending around the input's end) and took two thirds of the time. The
// kit's leak report of kept blocks is checked at every close and
// LeakSanitizer still runs at the exit, so the check is off unless the
// command line asks for it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  reportFd = dup(2);
  static std::vector<char*> args;
  bool asked = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    asked = asked || std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0;
  }
  if (asked) return 0;
  static char off[] = "-detect_leaks=0";
  args.push_back(off);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const long batchSize = [] {
    states[0] = OpenPlugin(VZ_FUZZ_PLUGIN_A);
    states[1] = OpenPlugin(VZ_FUZZ_PLUGIN_B);
    std::atexit(EndLastBatch);
    return BatchSize();
  }();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  Settings settings{(flags & 1) != 0, 2 + (flags >> 1 & 3) % 3,
                    (flags & 8) != 0, (flags & 16) != 0, (flags & 32) != 0};
  if (batch.h == nullptr) StartBatch(batch, states, settings);
  // The harness's settings are the batch's first input's.
  settings.checking = batch.settings.checking;
  settings.secondReader = batch.settings.secondReader;
  settings.noSupervisor = batch.settings.noSupervisor;

  Run run(batch.h, settings, states, *batch.record, batch.nextSeq,
          batch.charged);
  std::vector<Reader> slices;
  const std::size_t body = size - 1;
  for (int t = 0; t < settings.threads; ++t) {
    const std::size_t from = body * t / settings.threads;
    const std::size_t to = body * (t + 1) / settings.threads;
    slices.emplace_back(data + 1 + from, to - from);
  }
  // Never destroyed: its threads wait on it until the process ends.
  static Workers& workers = *new Workers;
  workers.Run(run, slices);
  if (!settings.leaveKept) GiveBackKept(states);
  // A batch in checking mode ends once its operations are spent.
  const bool spent =
      settings.checking && batch.charged.load() >= kCheckingOperations;
  if (++batch.inputs >= batchSize || spent) EndBatch(batch, states);
  return 0;
}
