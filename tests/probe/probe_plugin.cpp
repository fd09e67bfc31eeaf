// The probe: a configurable plugin for end-to-end tests of the core.
//
// Built once and copied under several names; each copy reads NAME.conf beside
// itself at Load and appends a line per call it receives to NAME.log. Built
// against the public plugin header only, like any plugin.
//
// Configuration, one directive a line ('#' starts a comment):
//   id <n>                      pluginId (any base: 0x.. or decimal)
//   mask <1..9> <n>             subscription word for kind bit 1..9
//   worker|reader|events <0|1>  the three flags
//   result <Entry> <rc> <err>   what Entry returns and leaves in `error`
//   keep <0|1>                  Write and configuration IOCTLs keep the block
//   on <Trigger> <action ...>   run an action when Trigger happens, in order
// Triggers: Load Open Close Unload Write Ioctl Read Worker Reader.
// Actions:
//   log <level> <text...>               a log line through the event entry
//   post <kinds> <class> [text...]      an event with the text as data
//   sleep <ms>
//
// Record lines: "<Entry> main=<0|1> tid=<n> in=<hex> out=<hex>" with the
// blocks' bytes as received, then for actions "<action> result=<n>".
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_api.h"

namespace {

struct Outcome {
  int32_t rc = 0;
  int32_t error = 0;
};

struct Probe {
  std::string path;  // of this copy of the library
  _LoadParmsOut config{};
  bool keep = false;
  std::map<std::string, Outcome> outcomes;
  std::multimap<std::string, std::vector<std::string>> actions;
  PluginEventEntry entry = nullptr;

  std::mutex mutex;
  std::condition_variable closed;
  bool isClosed = false;  // guarded by mutex
  bool opened = false;    // guarded by mutex
  bool readerSeen = false;  // guarded by mutex
  std::mutex logMutex;
};

Probe& State() {
  static Probe probe;
  return probe;
}

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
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

void Record(const std::string& line) {
  Probe& probe = State();
  std::lock_guard<std::mutex> lock(probe.logMutex);
  std::ofstream log(probe.path + ".log", std::ios::app);
  log << line << '\n';
}

void RecordCall(const char* entry, const void* in, std::size_t inSize,
                const void* out, std::size_t outSize) {
  std::ostringstream line;
  line << entry << " main=" << (getpid() == syscall(SYS_gettid) ? 1 : 0)
       << " tid=" << syscall(SYS_gettid) << " in=" << Hex(in, inSize)
       << " out=" << Hex(out, outSize);
  Record(line.str());
}

std::string Rest(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

int32_t CallCore(_EventParmsIn& event) {
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  out.result = 12345;  // shows whether the core wrote it
  State().entry(&event, &out);
  return out.result;
}

void RunAction(const std::vector<std::string>& words) {
  Probe& probe = State();
  const std::string& verb = words[0];
  if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(words[1])));
    return;
  }
  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  event.source = probe.config.pluginId;
  std::string text;
  if (verb == "log") {
    text = Rest(words, 2);
    event.kinds = VZ_KIND_LOG;
    event.class_ = VZ_CLASS_LOG_EVENT;
    event.level = static_cast<int32_t>(std::strtol(words[1].c_str(), nullptr, 0));
    event.length = static_cast<uint32_t>(text.size() + 1);
  } else if (verb == "post") {
    event.kinds = Number(words[1]);
    event.class_ = Number(words[2]);
    text = Rest(words, 3);
    event.length = static_cast<uint32_t>(text.size());
  } else {
    Record("unknown-action " + verb);
    return;
  }
  event.data = text.empty() && verb != "log" ? nullptr : text.data();
  if (event.data == nullptr) event.length = 0;
  Record(verb + " result=" + std::to_string(CallCore(event)));
}

void RunActions(const std::string& trigger) {
  auto [first, last] = State().actions.equal_range(trigger);
  for (auto it = first; it != last; ++it) RunAction(it->second);
}

void ReadConfig(Probe& probe) {
  std::ifstream in(probe.path + ".conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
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
      probe.keep = Number(w[1]) != 0;
    } else if (key == "result" && w.size() > 3) {
      probe.outcomes[w[1]] = {static_cast<int32_t>(std::strtol(w[2].c_str(), nullptr, 0)),
                              static_cast<int32_t>(std::strtol(w[3].c_str(), nullptr, 0))};
    } else if (key == "on" && w.size() > 2) {
      probe.actions.emplace(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    }
  }
}

Outcome OutcomeOf(const std::string& entry) {
  auto it = State().outcomes.find(entry);
  return it == State().outcomes.end() ? Outcome{} : it->second;
}

void WaitUntilClosed() {
  Probe& probe = State();
  std::unique_lock<std::mutex> lock(probe.mutex);
  probe.closed.wait(lock, [&] { return probe.isClosed; });
}

}  // namespace

VZ_EXPORT int32_t Load(void* in, void* out) {
  Probe& probe = State();
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&State), &info);
  probe.path = info.dli_fname != nullptr ? info.dli_fname : "probe";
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

VZ_EXPORT int32_t Open(void* in, void* out) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().opened = true;
  }
  RecordCall("Open", in, sizeof(_OpenParmsIn), out, sizeof(_OpenParmsOut));
  RunActions("Open");
  return OutcomeOf("Open").rc;
}

VZ_EXPORT int32_t Close(void* in, void* out) {
  RecordCall("Close", in, sizeof(_CloseParmsIn), out, sizeof(_CloseParmsOut));
  RunActions("Close");
  {
    Probe& probe = State();
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.isClosed = true;
  }
  State().closed.notify_all();
  Outcome outcome = OutcomeOf("Close");
  static_cast<_CloseParmsOut*>(out)->error = outcome.error;
  return outcome.rc;
}

VZ_EXPORT int32_t Unload(void* in, void* out) {
  RecordCall("Unload", in, sizeof(_UnloadParmsIn), out, sizeof(_UnloadParmsOut));
  RunActions("Unload");
  Outcome outcome = OutcomeOf("Unload");
  static_cast<_UnloadParmsOut*>(out)->error = outcome.error;
  return outcome.rc;
}

VZ_EXPORT int32_t IOCTL(void* in, void* out) {
  auto* request = static_cast<_IoctlParmsIn*>(in);
  auto* result = static_cast<_IoctlParmsOut*>(out);
  if (request->code == VZ_IOCTL_WORKER) {
    RecordCall("Worker", in, sizeof(_IoctlParmsIn), out, sizeof(_IoctlParmsOut));
    RunActions("Worker");
    WaitUntilClosed();
    Record("Worker-end");
    return 0;
  }
  RecordCall("Ioctl", in, sizeof(_IoctlParmsIn), out, sizeof(_IoctlParmsOut));
  if (request->data != nullptr) {
    Record("Ioctl-data " + Hex(request->data, request->length));
  }
  RunActions("Ioctl");
  Outcome outcome = OutcomeOf("Ioctl");
  result->error = outcome.error;
  result->keep = State().keep ? 1 : 0;
  return outcome.rc;
}

VZ_EXPORT int32_t Read(void* in, void* out) {
  auto* request = static_cast<_ReadParmsIn*>(in);
  if (IsReaderCall(*request)) {
    RecordCall("Reader", in, sizeof(_ReadParmsIn), out, sizeof(_ReadParmsOut));
    RunActions("Reader");
    WaitUntilClosed();
    Record("Reader-end");
    return 0;
  }
  RecordCall("Read", in, sizeof(_ReadParmsIn), out, sizeof(_ReadParmsOut));
  RunActions("Read");
  return 0;
}

VZ_EXPORT int32_t Write(void* in, void* out) {
  auto* event = static_cast<_WriteParmsIn*>(in);
  RecordCall("Write", in, sizeof(_WriteParmsIn), out, sizeof(_WriteParmsOut));
  if (event->data != nullptr) {
    Record("Write-data " + Hex(event->data, event->length));
  }
  RunActions("Write");
  Outcome outcome = OutcomeOf("Write");
  auto* result = static_cast<_WriteParmsOut*>(out);
  result->error = outcome.error;
  result->keep = State().keep ? 1 : 0;
  return outcome.rc;
}

VZ_EXPORT int32_t Seek(void*, void*) { return 0; }
