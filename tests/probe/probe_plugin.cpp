// The probe: a configurable plugin for end-to-end tests of the core.
//
// Built once and copied under several names; each copy reads NAME.conf beside
// itself at Load and appends a line per call it receives to NAME.log, and the
// same line after its short name to probes.journal one directory up, so that
// the journal holds the calls of every copy in the order they happened. Built
// against the public plugin header only, like any plugin.
//
// Configuration, one directive a line ('#' starts a comment); tests write
// it with ProbeScript (probe_script.h):
//   id <n>                      pluginId (any base: 0x.. or decimal)
//   mask <1..9> <n>             subscription word for kind bit 1..9
//   worker|reader|events <0|1>  the three flags
//   result <Entry> <rc> <err>   what Entry returns and leaves in `error`
//   keep <0|1|2> [Write|Ioctl]  Write and configuration IOCTLs (or only the
//                               one named) keep the block (2: every second
//                               one) until `release`
//   keep 3 [Write|Ioctl]        the careless plugin: remembers each block for
//                               `release` without asking the core to keep it
//   quiet <0|1>                 1: count Write, Read and Ioctl calls and the
//                               actions' results instead of recording them
//   window <n>                  a sequenced post waits (10 s at most) while
//                               n of this copy's own are still undelivered
//                               to it; it must subscribe to them, and post
//                               from a thread other than the main thread
//   on <Trigger> <action ...>   run an action when Trigger happens, in order
// Triggers: Load Open Close Unload Write Ioctl Read Worker Reader; Packet (a
// supervisor packet's IOCTL, after the Ioctl actions); Loop (again
// and again on the worker thread after Worker, until Close); WorkerEnd and
// ReaderEnd (after Close, just before those threads return).
// Actions; options (name=value) come first:
//   log <level> <text...>        a log line through the event entry
//   log nul=0 <level> <text...>  the same without its NUL, in a block of the
//                                text's length
//   post [options] <kinds> <class> [text...]
//                                an event with the text as data; options
//                                stream=<n> (stream=read: the stream of the
//                                Read call it runs in), admit=<n>, level=<n>,
//                                and fill=1,
//                                which sets each byte the core does not read
//                                to its offset, and seq=1, which makes the
//                                text "#seq <id> <n>" (below)
//   direct [stream=<n>] <kinds> <class> [text...]   a direct request (source 0)
//   cancel <stream>              the cancel operation (source 0)
//   send [seq=1] <text...>       a malloc'ed copy of the text to the supervisor
//   send null <length>           a send without a block
//   release                      give back every kept block
//   release fresh                give back a malloc'ed block the core never saw
//   release twice                give back every kept block, then each again
//   peek                         record the bytes of every kept block
//   repeat <n> <action...>       run the action n times, record one line
//   mapped <file>                whether sibling library <file> is mapped
//   wait-worker                  wait (10 s at most) for the Worker call
//   wait-close <ms>              wait until Close has run, <ms> at most
//   spin                         start a thread that runs this library's
//                                code until the process ends
//   spin calls                   the same, calling the core all the while
//                                (a stream cancel and a release of nothing,
//                                by turns), as a plugin whose Load started a
//                                thread that nobody stops
//   throw <text...>              throw a std::runtime_error with the text
//                                out of the entry point, which no plugin may
//   broken-pipe                  write to a pipe whose reading end is closed
//   mark <text...>               record the text
//   sleep <ms>
//
// Record lines:
//   "<Entry> main=<0|1> tid=<n> in=<hex> out=<hex>"   blocks as received
//   "Write-data <hex>", "Ioctl-data <hex>", "Read-data <hex>" right after
//   the call's line when it carries data
//   "Worker-end", "Reader-end"
//   "<action> result=<n>"; "repeat <action> results=<r>*<count>[,...]"
//   "release n=<k>" (written before the k calls), "kept-data <hex>",
//   "mapped <file>=<0|1>", "worker-seen=<0|1>", the text of `mark`
//   "broken-pipe errno=<n>" (0: the write went through)
//   quiet: "counts <Entry>.<kinds>=<n> Read=<n> <action>.<result>=<n> ..."
//   at Unload.
//
// Sequenced posts and sends carry "#seq <pluginId in hex> <n>", n counting
// from 1 those the core took (posts and sends apart). Every Write of such a
// block checks that it carries the next number of its source: it counts
// "seq.<source>" when it does, "seq-fault" (and records "seq-fault ..." for
// the first few) when not. The counts line then also holds "seq-posted" and
// "seq-sent", the last numbers taken. `repeat` in a quiet copy counts its
// results like single actions and records no line. `result` also sets what
// Worker, Reader and carrier Read calls return (the core ignores it).
//
// The probe fills its event blocks by hand rather than with the helpers of
// <vuzozor/plugin.h>: its point is the raw contract. It posts whatever the
// configuration says (identifier 0, operation values, blocks without their
// NUL or without data), and CallCore presets `result` to show whether the
// core wrote it, which the helpers would hide.
//
// No std::to_string here: its digit table is a unique symbol, which would
// keep every copy of the library mapped after dlclose.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vuzozor/plugin.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kNoResult = INT32_MIN;

struct Outcome {
  int32_t rc = 0;
  int32_t error = 0;
};

struct KeptBlock {
  void* data;
  uint32_t length;
};

using Words = std::vector<std::string>;

struct Probe {
  std::string path;     // of this copy of the library
  std::string name;     // its file name without ".so"
  std::string journal;  // shared by every copy
  _LoadParmsOut config{};
  int keep = 0;
  std::string keepOnly;  // "Write" or "Ioctl": keep in that entry point only
  bool quiet = false;
  std::map<std::string, Outcome> outcomes;
  std::multimap<std::string, Words> actions;
  PluginEventEntry entry = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  bool isClosed = false;                   // guarded by mutex
  bool opened = false;                     // guarded by mutex
  bool readerSeen = false;                 // guarded by mutex
  bool workerSeen = false;                 // guarded by mutex
  unsigned keepCalls = 0;                  // guarded by mutex
  std::vector<KeptBlock> kept;             // guarded by mutex
  std::map<std::string, uint64_t> counts;  // guarded by mutex
  std::mutex logMutex;

  uint32_t window = 0;
  // Taken before mutex: numbers sequenced posts and sends in call order.
  std::mutex seqMutex;
  uint64_t postedSeq = 0;                // guarded by seqMutex
  uint64_t sentSeq = 0;                  // guarded by seqMutex
  std::map<uint32_t, uint64_t> lastSeq;  // guarded by mutex, per source
  uint64_t seqFaults = 0;                // guarded by mutex
  // The own number whose arrival wakes a held-back post; 0: none waits.
  uint64_t windowWake = 0;  // guarded by mutex
};

Probe& State() {
  static Probe probe;
  return probe;
}

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

int32_t Signed(const std::string& text) {
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

std::string Decimal(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  return text;
}

std::string HexWord(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string Hex(const void* block, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void AppendLine(const std::string& file, const std::string& line) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: the journal is shared by every copy of the probe.
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// Appends lines to this copy's log and the journal, each in one write.
void Record(const std::vector<std::string>& lines) {
  Probe& probe = State();
  std::string log, journal;
  for (const std::string& line : lines) {
    log += line + '\n';
    journal += probe.name + ' ' + line + '\n';
  }
  std::lock_guard<std::mutex> lock(probe.logMutex);
  AppendLine(probe.path + ".log", log);
  AppendLine(probe.journal, journal);
}

void Record(const std::string& line) { Record(std::vector<std::string>{line}); }

void Count(const std::string& key) {
  Probe& probe = State();
  std::lock_guard<std::mutex> lock(probe.mutex);
  ++probe.counts[key];
}

// The call's line, and its data block's on the next line.
void RecordCall(const char* entry, const void* in, std::size_t inSize,
                const void* out, std::size_t outSize,
                const void* data = nullptr, uint32_t length = 0) {
  std::ostringstream line;
  line << entry << " main=" << (getpid() == syscall(SYS_gettid) ? 1 : 0)
       << " tid=" << syscall(SYS_gettid) << " in=" << Hex(in, inSize)
       << " out=" << Hex(out, outSize);
  std::vector<std::string> lines{line.str()};
  if (data != nullptr) {
    lines.push_back(std::string(entry) + "-data " + Hex(data, length));
  }
  Record(lines);
}

// A result of the core, or a count of it when quiet.
void Note(const std::string& verb, int32_t result) {
  if (State().quiet) {
    Count(verb + "." + Decimal(result));
  } else {
    Record(verb + " result=" + Decimal(result));
  }
}

std::string Rest(const Words& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// Splits "name=value" options off the front of an action's arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  Words rest;
  uint32_t Option(const char* name) const {
    auto it = options.find(name);
    return it == options.end() ? 0 : Number(it->second);
  }
};

Arguments Parse(const Words& words) {
  Arguments arguments;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    std::size_t equals = words[i].find('=');
    if (equals == std::string::npos) break;
    arguments.options[words[i].substr(0, equals)] = words[i].substr(equals + 1);
  }
  arguments.rest.assign(words.begin() + static_cast<long>(i), words.end());
  return arguments;
}

_EventParmsIn NewEvent(uint32_t source) {
  _EventParmsIn event;
  std::memset(&event, 0, sizeof event);
  event.size = sizeof event;
  event.version = 1;
  event.source = source;
  return event;
}

int32_t CallCore(_EventParmsIn& event) {
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  out.result = 12345;  // shows whether the core wrote it
  State().entry(&event, &out);
  return out.result;
}

// Sets every byte of the record that the core does not read to its offset.
void FillUnread(_EventParmsIn& event) {
  auto* bytes = reinterpret_cast<uint8_t*>(&event);
  auto fill = [bytes](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
      bytes[i] = static_cast<uint8_t>(i);
    }
  };
  fill(offsetof(_EventParmsIn, reserved32), sizeof event.reserved32);
  fill(offsetof(_EventParmsIn, reserved44), sizeof event.reserved44);
  fill(offsetof(_EventParmsIn, reserved51), sizeof event.reserved51);
}

int32_t CallWithText(_EventParmsIn& event, const std::string& text) {
  std::string copy = text;
  event.length = static_cast<uint32_t>(copy.size());
  event.data = copy.empty() ? nullptr : copy.data();
  return CallCore(event);
}

std::string SeqText(uint64_t n) {
  return "#seq " + HexWord(State().config.pluginId) + " " +
         Decimal(static_cast<long long>(n));
}

// Holds a sequenced post back while `window` of this copy's own sequenced
// events, up to number `posted`, have not come back to its Write; then until
// half of them have, so that Write wakes it once per half window.
void WaitForWindow(uint64_t posted) {
  Probe& probe = State();
  if (probe.window == 0) return;
  const uint32_t self = probe.config.pluginId;
  std::unique_lock<std::mutex> lock(probe.mutex);
  if (posted - probe.lastSeq[self] < probe.window) return;
  probe.windowWake = posted - probe.window / 2;
  const bool open = probe.changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return probe.isClosed || probe.lastSeq[self] >= probe.windowWake;
  });
  probe.windowWake = 0;
  if (!open) ++probe.counts["window-timeout"];
}

// REQUIRES: probe.seqMutex held.
int32_t PostSequenced(_EventParmsIn& event) {
  Probe& probe = State();
  WaitForWindow(probe.postedSeq);
  const uint64_t n = probe.postedSeq + 1;
  const int32_t result = CallWithText(event, SeqText(n));
  if (result == VZ_RESULT_DONE) probe.postedSeq = n;
  return result;
}

// The stream of the carrier's Read this thread is in, for stream=read.
thread_local uint32_t readStream = 0;

int32_t Post(const Arguments& a) {
  if (a.rest.size() < 2) return kNoResult;
  _EventParmsIn event = NewEvent(State().config.pluginId);
  if (a.Option("fill") != 0) FillUnread(event);
  const auto stream = a.options.find("stream");
  event.stream = stream != a.options.end() && stream->second == "read"
                     ? readStream
                     : a.Option("stream");
  event.admit = static_cast<uint8_t>(a.Option("admit"));
  event.level = static_cast<int32_t>(a.Option("level"));
  event.kinds = Number(a.rest[0]);
  event.class_ = Number(a.rest[1]);
  if (a.Option("seq") != 0) {
    std::lock_guard<std::mutex> order(State().seqMutex);
    return PostSequenced(event);
  }
  return CallWithText(event, Rest(a.rest, 2));
}

int32_t Direct(const Arguments& a) {
  if (a.rest.size() < 2) return kNoResult;
  _EventParmsIn event = NewEvent(0);
  event.stream = a.Option("stream");
  event.kinds = Number(a.rest[0]);
  event.class_ = Number(a.rest[1]);
  return CallWithText(event, Rest(a.rest, 2));
}

// "log nul=0 <level> <text...>": the text in a block of its own length,
// without the NUL a log line must end with.
int32_t LogUnterminated(const Words& words) {
  const std::string text = Rest(words, 3);
  if (text.empty()) return kNoResult;
  void* block = std::malloc(text.size());
  std::memcpy(block, text.data(), text.size());
  _EventParmsIn event = NewEvent(State().config.pluginId);
  event.kinds = VZ_KIND_LOG;
  event.class_ = VZ_CLASS_LOG_EVENT;
  event.level = Signed(words[2]);
  event.length = static_cast<uint32_t>(text.size());
  event.data = block;
  const int32_t result = CallCore(event);
  std::free(block);
  return result;
}

int32_t Log(const Words& words) {
  if (words.size() > 1 && words[1] == "nul=0") return LogUnterminated(words);
  if (words.size() < 2) return kNoResult;
  std::string text = Rest(words, 2);
  _EventParmsIn event = NewEvent(State().config.pluginId);
  event.kinds = VZ_KIND_LOG;
  event.class_ = VZ_CLASS_LOG_EVENT;
  event.level = Signed(words[1]);
  event.length = static_cast<uint32_t>(text.size() + 1);
  event.data = text.data();
  return CallCore(event);
}

int32_t Cancel(const Words& words) {
  if (words.size() < 2) return kNoResult;
  _EventParmsIn event = NewEvent(0);
  event.kinds = VZ_KINDS_CANCEL;
  event.stream = Number(words[1]);
  return CallCore(event);
}

int32_t SendText(const std::string& text) {
  void* block = std::malloc(text.size() + 1);
  std::memcpy(block, text.c_str(), text.size() + 1);
  _EventParmsIn event = NewEvent(State().config.pluginId);
  event.kinds = VZ_KINDS_SEND;
  event.length = static_cast<uint32_t>(text.size());
  event.data = block;  // the core's from now on
  return CallCore(event);
}

int32_t SendNull(uint32_t length) {
  _EventParmsIn event = NewEvent(State().config.pluginId);
  event.kinds = VZ_KINDS_SEND;
  event.length = length;
  return CallCore(event);
}

int32_t Send(const Words& words) {
  if (words.size() > 2 && words[1] == "null") return SendNull(Number(words[2]));
  if (words.size() < 2 || words[1] != "seq=1") return SendText(Rest(words, 1));
  Probe& probe = State();
  std::lock_guard<std::mutex> order(probe.seqMutex);
  const uint64_t n = probe.sentSeq + 1;
  const int32_t result = SendText(SeqText(n));
  if (result == VZ_RESULT_DONE) probe.sentSeq = n;
  return result;
}

int32_t ReleaseBlock(void* block) {
  _EventParmsIn event = NewEvent(State().config.pluginId);
  event.kinds = VZ_KINDS_RELEASE;
  event.data = block;
  return CallCore(event);
}

int32_t Release(const Words& words) {
  if (words.size() > 1 && words[1] == "fresh") {
    return ReleaseBlock(std::malloc(16));
  }
  const bool twice = words.size() > 1 && words[1] == "twice";
  std::vector<KeptBlock> blocks;
  {
    Probe& probe = State();
    std::lock_guard<std::mutex> lock(probe.mutex);
    blocks.swap(probe.kept);
  }
  if (blocks.empty()) return kNoResult;
  if (!State().quiet)
    Record("release n=" + Decimal(static_cast<long long>(blocks.size())));
  int32_t result = kNoResult;
  for (const KeptBlock& block : blocks) result = ReleaseBlock(block.data);
  if (!twice) return result;
  Note("release", result);
  for (const KeptBlock& block : blocks) result = ReleaseBlock(block.data);
  return result;
}

void Peek() {
  std::vector<KeptBlock> blocks;
  {
    Probe& probe = State();
    std::lock_guard<std::mutex> lock(probe.mutex);
    blocks = probe.kept;
  }
  for (const KeptBlock& block : blocks) {
    Record("kept-data " + Hex(block.data, block.length));
  }
}

void Mapped(const std::string& file) {
  const std::string& self = State().path;
  std::string sibling = self.substr(0, self.rfind('/') + 1) + file;
  void* handle = dlopen(sibling.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  Record("mapped " + file + "=" + (handle != nullptr ? "1" : "0"));
}

void WaitForWorker() {
  Probe& probe = State();
  bool seen;
  {
    std::unique_lock<std::mutex> lock(probe.mutex);
    seen = probe.changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return probe.workerSeen; });
  }
  Record(std::string("worker-seen=") + (seen ? "1" : "0"));
}

// Touched by `spin` threads only; nothing destroys it while they run.
std::atomic<unsigned long> spinTicks{0};

void Spin() {
  std::thread([] {
    for (;;) {
      spinTicks.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

// Uses nothing of State() once started: the process may be past its static
// destructors while this runs.
void SpinCalls() {
  std::thread([entry = State().entry] {
    for (uint32_t i = 0;; ++i) {
      spinTicks.fetch_add(1, std::memory_order_relaxed);
      _EventParmsIn event = NewEvent(i % 2 == 0 ? 0 : 0x7777);
      event.kinds = i % 2 == 0 ? VZ_KINDS_CANCEL : VZ_KINDS_RELEASE;
      event.stream = 0x5151;
      _EventParmsOut out{};
      entry(&event, &out);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }).detach();
}

void WaitUntilClosedFor(std::chrono::milliseconds timeout);

// A plugin's own pipe whose reader went away: the write fails with EPIPE,
// unless SIGPIPE ended the process first.
void WriteToBrokenPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Record("broken-pipe pipe2 errno=" + std::to_string(errno));
    return;
  }
  close(ends[0]);
  const ssize_t written = write(ends[1], "x", 1);
  const int error = written < 0 ? errno : 0;
  close(ends[1]);
  Record("broken-pipe errno=" + std::to_string(error));
}

// Carries out one action; the core's result, or kNoResult for actions that
// do not call it (or record their own lines).
int32_t Perform(const Words& words) {
  const std::string& verb = words[0];
  if (verb == "post") return Post(Parse(words));
  if (verb == "direct") return Direct(Parse(words));
  if (verb == "log") return Log(words);
  if (verb == "cancel") return Cancel(words);
  if (verb == "send") return Send(words);
  if (verb == "release") return Release(words);
  if (verb == "peek") {
    Peek();
  } else if (verb == "mapped" && words.size() > 1) {
    Mapped(words[1]);
  } else if (verb == "wait-worker") {
    WaitForWorker();
  } else if (verb == "wait-close" && words.size() > 1) {
    WaitUntilClosedFor(std::chrono::milliseconds(Number(words[1])));
  } else if (verb == "spin") {
    if (words.size() > 1 && words[1] == "calls") {
      SpinCalls();
    } else {
      Spin();
    }
  } else if (verb == "throw") {
    throw std::runtime_error(Rest(words, 1));
  } else if (verb == "broken-pipe") {
    WriteToBrokenPipe();
  } else if (verb == "mark") {
    Record(Rest(words, 1));
  } else if (verb == "sleep" && words.size() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(words[1])));
  } else {
    Record("unknown-action " + verb);
  }
  return kNoResult;
}

// "repeat <n> <action...>": one line with the results, run-length coded.
void Repeat(const Words& words) {
  if (words.size() < 3) return;
  const Words action(words.begin() + 2, words.end());
  std::vector<std::pair<int32_t, uint32_t>> runs;
  const bool quiet = State().quiet;
  for (uint32_t i = 0, n = Number(words[1]); i < n; ++i) {
    int32_t result = Perform(action);
    if (quiet) {
      if (result != kNoResult) Note(action[0], result);
    } else if (!runs.empty() && runs.back().first == result) {
      ++runs.back().second;
    } else {
      runs.emplace_back(result, 1);
    }
  }
  if (quiet) return;
  std::string line = "repeat " + action[0] + " results=";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) line += ',';
    line += Decimal(runs[i].first) + "*" + Decimal(runs[i].second);
  }
  Record(line);
}

void RunAction(const Words& words) {
  if (words[0] == "repeat") {
    Repeat(words);
    return;
  }
  int32_t result = Perform(words);
  if (result != kNoResult) Note(words[0], result);
}

bool HasActions(const std::string& trigger) {
  return State().actions.count(trigger) != 0;
}

void RunActions(const std::string& trigger) {
  auto [first, last] = State().actions.equal_range(trigger);
  for (auto it = first; it != last; ++it) RunAction(it->second);
}

void ReadConfig(Probe& probe) {
  std::ifstream in(probe.path + ".conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Words w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty() || w[0][0] == '#') continue;
    const std::string& key = w[0];
    if (key == "id" && w.size() > 1) {
      probe.config.pluginId = Number(w[1]);
    } else if (key == "mask" && w.size() > 2) {
      uint32_t index = Number(w[1]);
      if (index >= 1 && index <= 9) {
        probe.config.subscriptionMasks[index - 1] = Number(w[2]);
      }
    } else if (key == "worker" && w.size() > 1) {
      probe.config.wantsWorker = static_cast<uint8_t>(Number(w[1]));
    } else if (key == "reader" && w.size() > 1) {
      probe.config.wantsReader = static_cast<uint8_t>(Number(w[1]));
    } else if (key == "events" && w.size() > 1) {
      probe.config.wantsEvents = static_cast<uint8_t>(Number(w[1]));
    } else if (key == "keep" && w.size() > 1) {
      probe.keep = static_cast<int>(Number(w[1]));
      if (w.size() > 2) probe.keepOnly = w[2];
    } else if (key == "window" && w.size() > 1) {
      probe.window = Number(w[1]);
    } else if (key == "quiet" && w.size() > 1) {
      probe.quiet = Number(w[1]) != 0;
    } else if (key == "result" && w.size() > 3) {
      probe.outcomes[w[1]] = {Signed(w[2]), Signed(w[3])};
    } else if (key == "on" && w.size() > 2) {
      probe.actions.emplace(w[1], Words(w.begin() + 2, w.end()));
    }
  }
}

void LocateSelf(Probe& probe) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&State), &info);
  probe.path = info.dli_fname != nullptr ? info.dli_fname : "probe";
  std::size_t slash = probe.path.rfind('/');
  std::string file = probe.path.substr(slash + 1);
  probe.name = file.substr(0, file.rfind(".so"));
  std::string dir =
      slash == std::string::npos ? "." : probe.path.substr(0, slash);
  probe.journal = dir.substr(0, dir.rfind('/') + 1) + "probes.journal";
}

Outcome OutcomeOf(const std::string& entry) {
  auto it = State().outcomes.find(entry);
  return it == State().outcomes.end() ? Outcome{} : it->second;
}

bool IsClosed() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().isClosed;
}

void WaitUntilClosed() {
  Probe& probe = State();
  std::unique_lock<std::mutex> lock(probe.mutex);
  probe.changed.wait(lock, [&] { return probe.isClosed; });
}

void WaitUntilClosedFor(std::chrono::milliseconds timeout) {
  Probe& probe = State();
  std::unique_lock<std::mutex> lock(probe.mutex);
  probe.changed.wait_for(lock, timeout, [&] { return probe.isClosed; });
}

// Whether the block of this Write or configuration IOCTL is kept.
uint32_t KeepBlock(const char* entry, void* data, uint32_t length) {
  Probe& probe = State();
  if (!probe.keepOnly.empty() && probe.keepOnly != entry) return 0;
  std::lock_guard<std::mutex> lock(probe.mutex);
  bool keep =
      probe.keep == 1 || (probe.keep == 2 && probe.keepCalls++ % 2 == 0);
  if ((keep || probe.keep == 3) && data != nullptr) {
    probe.kept.push_back({data, length});
  }
  return keep ? 1 : 0;
}

// Whether the block is "#seq <id> <n>"; then `id` and `n` are its numbers.
bool ParseSeq(const void* data, uint32_t length, uint32_t& id, uint64_t& n) {
  if (data == nullptr || length < 5 || std::memcmp(data, "#seq ", 5) != 0) {
    return false;
  }
  const std::string text(static_cast<const char*>(data), length);
  char* end = nullptr;
  id = static_cast<uint32_t>(std::strtoul(text.c_str() + 5, &end, 16));
  n = std::strtoull(end, nullptr, 10);
  return true;
}

// Main thread, in Write: each sequenced block must carry its source's next
// number.
void CheckSequence(const _WriteParmsIn& event) {
  uint32_t id = 0;
  uint64_t n = 0;
  if (!ParseSeq(event.data, event.length, id, n)) return;
  Probe& probe = State();
  uint64_t last, faults = 0;
  bool inOrder, wake = false;
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    uint64_t& seen = probe.lastSeq[event.source];
    last = seen;
    inOrder = id == event.source && n == seen + 1;
    if (n > seen) seen = n;
    if (inOrder) {
      ++probe.counts["seq." + HexWord(event.source)];
    } else {
      ++probe.counts["seq-fault"];
      faults = ++probe.seqFaults;
    }
    wake = event.source == probe.config.pluginId && probe.windowWake != 0 &&
           seen >= probe.windowWake;
  }
  if (!inOrder && faults <= 5) {
    Record("seq-fault source=" + HexWord(event.source) + " id=" + HexWord(id) +
           " n=" + Decimal(static_cast<long long>(n)) +
           " after=" + Decimal(static_cast<long long>(last)));
  }
  if (wake) probe.changed.notify_all();
}

void RecordCounts() {
  Probe& probe = State();
  uint64_t posted, sent;
  {
    std::lock_guard<std::mutex> order(probe.seqMutex);
    posted = probe.postedSeq;
    sent = probe.sentSeq;
  }
  std::string line = "counts";
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    if (posted != 0) probe.counts["seq-posted"] = posted;
    if (sent != 0) probe.counts["seq-sent"] = sent;
    for (const auto& [key, n] : probe.counts) {
      line += " " + key + "=" + Decimal(static_cast<long long>(n));
    }
  }
  Record(line);
}

// The reader thread's Read carries no data and no stream, like a direct
// request without either; the first such call after Open is taken for the
// reader when the probe asked for one. Tests give direct requests a stream.
bool IsReaderCall(const _ReadParmsIn& request) {
  if (request.data != nullptr || request.length != 0 || request.stream != 0) {
    return false;
  }
  Probe& probe = State();
  std::lock_guard<std::mutex> lock(probe.mutex);
  if (!probe.config.wantsReader || !probe.opened || probe.readerSeen) {
    return false;
  }
  probe.readerSeen = true;
  return true;
}

}  // namespace

VZ_ENTRY(Load)(void* in, void* out) {
  Probe& probe = State();
  LocateSelf(probe);
  ReadConfig(probe);
  RecordCall("Load", in, sizeof(_LoadParmsIn), out, sizeof(_LoadParmsOut));
  probe.entry = static_cast<_LoadParmsIn*>(in)->eventEntry;
  RunActions("Load");
  auto* result = static_cast<_LoadParmsOut*>(out);
  const uint32_t size = result->size;
  const uint32_t version = result->version;
  *result = probe.config;
  result->size = size;
  result->version = version;
  Outcome outcome = OutcomeOf("Load");
  result->error = outcome.error;
  return outcome.rc;
}

VZ_ENTRY(Open)(void* in, void* out) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().opened = true;
  }
  RecordCall("Open", in, sizeof(_OpenParmsIn), out, sizeof(_OpenParmsOut));
  RunActions("Open");
  return OutcomeOf("Open").rc;
}

VZ_ENTRY(Close)(void* in, void* out) {
  RecordCall("Close", in, sizeof(_CloseParmsIn), out, sizeof(_CloseParmsOut));
  RunActions("Close");
  {
    Probe& probe = State();
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.isClosed = true;
  }
  State().changed.notify_all();
  Outcome outcome = OutcomeOf("Close");
  static_cast<_CloseParmsOut*>(out)->error = outcome.error;
  return outcome.rc;
}

VZ_ENTRY(Unload)(void* in, void* out) {
  RecordCall("Unload", in, sizeof(_UnloadParmsIn), out,
             sizeof(_UnloadParmsOut));
  RunActions("Unload");
  if (State().quiet) RecordCounts();
  Outcome outcome = OutcomeOf("Unload");
  static_cast<_UnloadParmsOut*>(out)->error = outcome.error;
  return outcome.rc;
}

VZ_ENTRY(IOCTL)(void* in, void* out) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  auto* result = static_cast<_IoctlParmsOut*>(out);
  if (request->code == VZ_IOCTL_WORKER) {
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      State().workerSeen = true;
    }
    State().changed.notify_all();
    RecordCall("Worker", in, sizeof(_IoctlParmsIn), out,
               sizeof(_IoctlParmsOut));
    RunActions("Worker");
    while (HasActions("Loop") && !IsClosed()) RunActions("Loop");
    WaitUntilClosed();
    RunActions("WorkerEnd");
    Record("Worker-end");
    result->error = OutcomeOf("Worker").error;
    return OutcomeOf("Worker").rc;
  }
  if (State().quiet) {
    Count("Ioctl");
  } else {
    RecordCall("Ioctl", in, sizeof(_IoctlParmsIn), out, sizeof(_IoctlParmsOut),
               request->data, request->length);
  }
  RunActions("Ioctl");
  if (request->code == VZ_IOCTL_PACKET) RunActions("Packet");
  Outcome outcome = OutcomeOf("Ioctl");
  result->error = outcome.error;
  result->keep = KeepBlock("Ioctl", request->data, request->length);
  return outcome.rc;
}

VZ_ENTRY(Read)(void* in, void* out) {
  auto* request = static_cast<_ReadParmsIn*>(in);
  if (IsReaderCall(*request)) {
    RecordCall("Reader", in, sizeof(_ReadParmsIn), out, sizeof(_ReadParmsOut));
    RunActions("Reader");
    WaitUntilClosed();
    RunActions("ReaderEnd");
    Record("Reader-end");
    return OutcomeOf("Reader").rc;
  }
  if (State().quiet) {
    Count("Read");
  } else {
    RecordCall("Read", in, sizeof(_ReadParmsIn), out, sizeof(_ReadParmsOut),
               request->data, request->length);
  }
  readStream = request->stream;
  RunActions("Read");
  readStream = 0;
  return OutcomeOf("Read").rc;
}

VZ_ENTRY(Write)(void* in, void* out) {
  auto* event = static_cast<_WriteParmsIn*>(in);
  if (State().quiet) {
    Count("Write." + HexWord(event->kinds));
  } else {
    RecordCall("Write", in, sizeof(_WriteParmsIn), out, sizeof(_WriteParmsOut),
               event->data, event->length);
  }
  CheckSequence(*event);
  RunActions("Write");
  Outcome outcome = OutcomeOf("Write");
  auto* result = static_cast<_WriteParmsOut*>(out);
  result->error = outcome.error;
  result->keep = KeepBlock("Write", event->data, event->length);
  return outcome.rc;
}

VZ_ENTRY(Seek)(void*, void*) { return 0; }
