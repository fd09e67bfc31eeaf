// The harness: the core's start-up and shut-down around its plugins, the
// checks and records of every call they make, and the pushes of the test.
#include "testkit/plugin_harness.h"

#include <sys/stat.h>
#include <tinyxml.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "abi/block_words.h"
#include "abi/call_blocks.h"
#include "base/version.h"
#include "ipc/packet_action.h"
#include "log/console_line.h"
#include "log/log_message.h"
#include "plugins/run_cycle.h"

namespace vz {

namespace fs = boost::filesystem;

namespace {

constexpr auto kDefaultTimeout = std::chrono::milliseconds(10000);
constexpr char kPluginsVariable[] = "VUZOZOR_TESTKIT_PLUGINS";

// The process's harness. `claimed` is taken first, so that two harnesses
// never run their constructors at once; `live` is what the plugins' entry
// calls, set once the harness is built.
std::atomic<bool> claimed{false};
std::atomic<PluginHarness*> live{nullptr};

// A refused plugin stays mapped, and its threads may call after the harness
// is gone; the core's entry would find no bus then either.
extern "C" int32_t KitEventEntry(_EventParmsIn* in, _EventParmsOut* out) {
  // The acquire pairs with the release in New, so a plugin thread that sees the pointer also sees
  // the finished harness.
  PluginHarness* harness = live.load(std::memory_order_acquire);
  if (harness == nullptr) {
    if (out != nullptr) out->result = VZ_RESULT_REFUSED;
    return -1;
  }
  return harness->PluginCall(in, out);
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

// The plugin file `plugin` names: itself when it holds a '/', else the file
// of that name (with or without ".so") in VUZOZOR_TESTKIT_PLUGINS.
bool FindPluginFile(const std::string& plugin, std::string& path,
                    std::string& error) {
  // A path is taken as it is; AddPlugin finds out whether the file exists.
  if (plugin.find('/') != std::string::npos) {
    path = plugin;
    return true;
  }
  const char* list = std::getenv(kPluginsVariable);
  if (list == nullptr || *list == '\0') {
    error = std::string("plugin \"") + plugin +
            "\" not found: " + kPluginsVariable +
            " is not set (vuzozor_add_plugin_test sets it for ctest; give a "
            "path or set it to the plugin files, separated by ':')";
    return false;
  }
  const std::string files = list;
  std::size_t start = 0;
  // For "a.so:b.so" the entries start at 0 and 5, and the next start, 10, is past the size of 9.
  // An empty entry, as after a trailing ':', has no file name and is passed over.
  while (start <= files.size()) {
    std::size_t end = files.find(':', start);
    if (end == std::string::npos) end = files.size();
    const fs::path candidate(files.substr(start, end - start));
    const std::string name = candidate.filename().string();
    if (!name.empty() && (name == plugin || name == plugin + ".so")) {
      path = candidate.string();
      return true;
    }
    start = end + 1;
  }
  error = std::string("plugin \"") + plugin + "\" is not among " +
          kPluginsVariable + "=" + files;
  return false;
}

}  // namespace

// Makes the scratch directory, then the harness, and only then lets plugin calls reach it. The
// exchange lets a single caller through even when two threads come at once.
PluginHarness* PluginHarness::New(const vzh_options& options) {
  if (claimed.exchange(true)) {
    std::fprintf(stderr,
                 "vuzozor testkit: another harness is alive in this process "
                 "(the event bus is one per process): free it first%s\n",
                 live.load() == nullptr
                     ? ""
                     : "; a harness whose plugins did not stop stays alive");
    return nullptr;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/vuzozor-testkit.XXXXXX";
  // mkdtemp writes the real name over the X's, so from here on `pattern` is the directory itself.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "vuzozor testkit: no scratch directory %s: %s\n",
                 pattern.c_str(), std::strerror(errno));
    // Gives the claim back so that a later New can try again.
    claimed.store(false);
    return nullptr;
  }
  boost::system::error_code error;
  // AddPlugin links the plugins into these two directories. Should one be missing, its symlink
  // fails and says so.
  fs::create_directories(fs::path(pattern) / "bin" / "plugins", error);
  fs::create_directories(fs::path(pattern) / "bin" / "protected-plugins",
                         error);
  auto* harness = new PluginHarness(options, pattern);
  live.store(harness, std::memory_order_release);
  return harness;
}

void PluginHarness::Free(PluginHarness* harness) {
  if (harness == nullptr) return;
  harness->Close(harness->timeout_);
  // Plugins that did not stop in time may still stop late: one more wait
  // before giving up on them.
  if (!harness->WaitForPhase(Phase::kClosed, std::chrono::steady_clock::now() +
                                                 harness->timeout_)) {
    std::fprintf(stderr,
                 "vuzozor testkit: the harness is left running, its plugins "
                 "loaded: they did not stop; no other harness can start in "
                 "this process\n");
    // live and claimed stay set on purpose: the plugins' threads may still call in, and New has to
    // go on refusing.
    return;
  }
  // Close has joined the thread already unless the plugins stopped late; a harness that was not
  // started has no thread to join.
  if (harness->mainThread_.joinable()) harness->mainThread_.join();
  // The order matters. live is cleared before the delete, so that later plugin calls are refused
  // at the entry, and claimed after it, so that no second harness is built while this one is torn
  // down.
  live.store(nullptr, std::memory_order_release);
  delete harness;
  claimed.store(false);
}

// The members lean on one another: host_ takes its module names from sink_, and bus_ takes the
// plugin list from host_. Members are built in the order the class declares them, so that order
// must keep sink_ before host_ and host_ before bus_.
PluginHarness::PluginHarness(const vzh_options& options, std::string scratch)
    : options_(options),
      timeout_(options.timeout_ms > 0
                   ? std::chrono::milliseconds(options.timeout_ms)
                   : kDefaultTimeout),
      scratch_(std::move(scratch)),
      sink_(*this, options.quiet != 0),
      host_((fs::path(scratch_) / "bin" / "vuzozor").string(),
            sink_.moduleNames(), logger_, this, KitEventEntry,
            [this](const TiXmlDocument& document, uint32_t kinds) {
              // settings_ comes after host_ in this list, so host_ may keep this callback but must
              // not call it from its constructor.
              settings_.PublishDocument(document, kinds);
            }),
      bus_(logger_, host_.plugins(),
           [this](uint32_t, void* block, uint32_t) {
             // The callback owns the block it is handed and frees it whatever it answers. Nothing
             // is written anywhere; the answer only tells whether there is a supervisor.
             std::free(block);
             return options_.no_supervisor == 0;
           }),
      settings_(CoreDocumentEntry, logger_, kBuiltInVersion) {}

PluginHarness::~PluginHarness() {
  // The I/O jobs use host_, so their thread has to end before the members go. After a full run
  // cycle it has stopped already and this does nothing.
  io_.Stop();
  boost::system::error_code error;
  fs::remove_all(scratch_, error);
}

std::chrono::milliseconds PluginHarness::Timeout(int timeoutMs) const {
  return timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : timeout_;
}

// Puts a symbolic link to the plugin where the host will look for it. added_ has no lock: it is
// written only before the start and read by the main thread after it, so plugins must be added
// from the thread that calls Start.
bool PluginHarness::AddPlugin(const std::string& plugin, bool isProtected) {
  {
    MutexLock lock(&stateLock_);
    if (phase_ != Phase::kNew) {
      std::fprintf(stderr,
                   "vuzozor testkit: plugin %s added after the start: add "
                   "every plugin before vzh_start\n",
                   plugin.c_str());
      return false;
    }
  }
  std::string path, error;
  if (!FindPluginFile(plugin, path, error)) {
    std::fprintf(stderr, "vuzozor testkit: %s\n", error.c_str());
    return false;
  }
  struct stat status;
  // stat follows links, so a symbolic link to a plugin file is accepted.
  if (stat(path.c_str(), &status) != 0) {
    std::fprintf(stderr, "vuzozor testkit: plugin %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    std::fprintf(stderr, "vuzozor testkit: plugin %s: not a regular file\n",
                 path.c_str());
    return false;
  }
  // The link's target must be absolute, since a relative one would be looked up from the scratch
  // directory.
  const fs::path file = fs::absolute(path);
  const std::string name = file.filename().string();
  // The names of both directories are compared together, so one name cannot be used for a plain
  // and a protected plugin. CheckEveryPluginLoaded needs this, as it goes by the name alone.
  for (const std::string& added : added_) {
    if (added == name) {
      std::fprintf(stderr,
                   "vuzozor testkit: a plugin named %s was added already; the "
                   "core loads one file of a name per directory\n",
                   name.c_str());
      return false;
    }
  }
  const fs::path link = fs::path(scratch_) / "bin" /
                        (isProtected ? "protected-plugins" : "plugins") / name;
  boost::system::error_code linkError;
  fs::create_symlink(file, link, linkError);
  if (linkError) {
    std::fprintf(stderr, "vuzozor testkit: plugin %s: %s\n", path.c_str(),
                 linkError.message().c_str());
    return false;
  }
  added_.push_back(name);
  return true;
}

// Starts the main thread and waits until it reports that the plugins are open. Success returns the
// number of plugins accepted, which can be lower than the number added.
int PluginHarness::Start() {
  {
    MutexLock lock(&stateLock_);
    if (phase_ != Phase::kNew) {
      std::fprintf(stderr,
                   "vuzozor testkit: the harness was started already\n");
      return VZH_ERROR;
    }
    // Set under the lock that checked it, so that a second Start or a late AddPlugin is turned
    // away.
    phase_ = Phase::kStarting;
  }
  mainThread_ = std::thread([this] { RunMainThread(); });
  // Any phase from kRunning on ends this wait, so a close that comes during the start ends it too.
  if (!WaitForPhase(Phase::kRunning,
                    std::chrono::steady_clock::now() + timeout_)) {
    problems_.Add("the plugins' Load or Open did not return within " +
                  std::to_string(timeout_.count()) + " ms");
    MutexLock lock(&stateLock_);
    // From now on Close returns VZH_TIMEOUT at once instead of waiting a second time for the same
    // plugin.
    wedged_ = true;
    closeResult_ = VZH_TIMEOUT;
    return VZH_ERROR;
  }
  MutexLock lock(&stateLock_);
  return accepted_;
}

// The core's run cycle (plugins/run_cycle.h), without the supervisor's socket
// and the monitor; the I/O thread is this harness's own.
void PluginHarness::RunMainThread() {
  ScopedThreadRole main(mainThreadRole);
  struct KitSide {
    PluginHarness& kit;
    // Belongs to the main thread until ReportStarted copies it to accepted_ under the lock.
    std::size_t accepted = 0;

    bool Prepare() REQUIRES(mainThreadRole) {
      // Lies in the scratch directory, so it goes away with it.
      kit.host_.SetReportPath(
          (fs::path(kit.scratch_) / "plugins.xml").string());
      // The newline parts the file name from the step; ReportHeldUpClose splits the text there
      // again.
      kit.host_.SetShutdownObserver(
          [this](const std::string& fileName, const char* step) {
            kit.SetStep(fileName + "\n" + step);
          });
      return true;
    }
    // The kit's settings are the defaults; it has no settings files.
    void ReadSettings() REQUIRES(mainThreadRole) {}
    void LoadPlugins() REQUIRES(mainThreadRole) {
      accepted = kit.host_.LoadPlugins();
    }
    // The supervisor is the kit's: its I/O thread runs from construction.
    void ConnectSupervisor() REQUIRES(mainThreadRole) {}
    void OpenPlugins() REQUIRES(mainThreadRole) {
      kit.host_.OpenPlugins(
          [this](std::string& fileName, std::string& version) {
            // Without a supervisor the two strings are left as they came.
            if (kit.options_.no_supervisor != 0) return;
            fileName = "rodere";
            version = kBuiltInVersion;
          },
          kBuiltInVersion);
    }
    // A test keeps its process's capabilities.
    void NarrowCapabilities() REQUIRES(mainThreadRole) {}
    void StartReaders() REQUIRES(mainThreadRole) { kit.host_.StartReaders(); }
    // No monitor: a test's clock and heap are the test's.
    void StartMonitoring() REQUIRES(mainThreadRole) {}
    // The core's settings document, with the defaults of a core without
    // settings files.
    void PublishSettings() REQUIRES(mainThreadRole) {
      kit.settings_.PublishSettings();
    }
    void ReportStarted() REQUIRES(mainThreadRole) EXCLUDES(kit.stateLock_) {
      // Done before the phase moves, so that a plugin that failed to load is already a problem
      // when Start returns.
      kit.CheckEveryPluginLoaded();
      {
        MutexLock lock(&kit.stateLock_);
        kit.accepted_ = static_cast<int>(accepted);
        // A close may have come meanwhile.
        if (kit.phase_ < Phase::kRunning) kit.phase_ = Phase::kRunning;
      }
      kit.stateChanged_.SignalAll();
    }
    // The main thread spends the test in here, until Close calls RequestStop.
    void DispatchEvents() REQUIRES(mainThreadRole) {
      kit.bus_.DispatchEvents();
    }
    void ReportStopping() REQUIRES(mainThreadRole) {}
    void StopMonitoring() REQUIRES(mainThreadRole) {}
    void RefuseClaims() REQUIRES(mainThreadRole) { kit.bus_.RefuseClaims(); }
    // Pushed packets are called at once; none wait for the I/O thread.
    void DrainPackets() REQUIRES(mainThreadRole) {}
    void ClosePlugins() REQUIRES(mainThreadRole) { kit.host_.ClosePlugins(); }
    void StopIo() REQUIRES(mainThreadRole) {
      // The part before the newline is empty because this step belongs to no plugin.
      kit.SetStep("\nI/O thread");
      kit.io_.Stop();
    }
    void UnloadPlugins() REQUIRES(mainThreadRole) { kit.host_.UnloadPlugins(); }
    void Finish() REQUIRES(mainThreadRole) EXCLUDES(kit.stateLock_) {
      // While this is set, the sink turns each log line of the core into a problem as well. The
      // leak lines have to be written before it is cleared.
      kit.reportingLeaks_.store(true);
      // Nothing can use them once the plugins are unloaded.
      kit.bus_.ReportLeaks(true);
      kit.reportingLeaks_.store(false);
      {
        // Comes last: Close gathers the problems once it sees kClosed, and the leaks must be among
        // them.
        MutexLock lock(&kit.stateLock_);
        kit.phase_ = Phase::kClosed;
      }
      kit.stateChanged_.SignalAll();
    }
  };
  // The shutdown observer keeps a pointer to `side`, which therefore has to live until the cycle
  // is over.
  KitSide side{*this};
  RunCycle(side);
}

void PluginHarness::CheckEveryPluginLoaded() {
  for (const std::string& name : added_) {
    bool loaded = false;
    host_.plugins().ForEach([&](const PLUGININFO& plugin) {
      // The walk stops at the first match; going on would overwrite `loaded` with the next
      // plugin's answer.
      loaded = plugin.fileName == name;
      return !loaded;
    });
    if (!loaded) {
      problems_.Add(name +
                    " was not loaded (the core's log lines above say why)");
    }
  }
}

void PluginHarness::SetStep(std::string step) {
  MutexLock lock(&stateLock_);
  step_ = std::move(step);
}

// Phases are compared by size, so the enum must list them in the order they are reached. A phase
// that was passed quickly still counts as reached.
bool PluginHarness::WaitForPhase(
    Phase phase, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(&stateLock_);
  while (phase_ < phase) {
    if (!stateChanged_.WaitUntil(&stateLock_, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      // Looks once more under the lock, as the phase may have moved just as the time ran out.
      return phase_ >= phase;
    }
  }
  return true;
}

// Stops the main thread, gathers the problems and remembers the result for later calls. A close
// that times out leaves the thread running, and Free then waits once more.
int PluginHarness::Close(std::chrono::milliseconds timeout) {
  {
    MutexLock lock(&stateLock_);
    // A harness that was not started has no thread to wait for and is closed on the spot.
    if (phase_ == Phase::kNew) phase_ = Phase::kClosed;
    if (phase_ == Phase::kClosed || wedged_) return closeResult_;
    // From here on PushEvent and PushPacket refuse, so the test adds nothing to the queue during
    // the shut-down.
    phase_ = Phase::kClosing;
  }
  bus_.RequestStop();
  int result = VZH_OK;
  if (!WaitForPhase(Phase::kClosed,
                    std::chrono::steady_clock::now() + timeout)) {
    ReportHeldUpClose(timeout);
    MutexLock lock(&stateLock_);
    wedged_ = true;
    result = VZH_TIMEOUT;
  } else {
    // kClosed is set in the last step of the cycle, so this join is short.
    mainThread_.join();
  }
  const std::vector<std::string> unexpected = problems_.TakeUnexpected();
  // A timeout keeps its own result even when there are problems too.
  if (result == VZH_OK && problems_.AnyUnexpected()) result = VZH_PROBLEMS;
  // Called without the state lock, so the test's callback may use the harness.
  for (const std::string& problem : unexpected) {
    if (options_.on_problem != nullptr) {
      options_.on_problem(options_.context, problem.c_str());
    }
  }
  MutexLock lock(&stateLock_);
  closeResult_ = result;
  return result;
}

// Turns the last step noted into a problem that names what holds up the close, then adds other
// threads that are still running.
void PluginHarness::ReportHeldUpClose(std::chrono::milliseconds timeout) {
  std::string step;
  {
    MutexLock lock(&stateLock_);
    step = step_;
  }
  const std::string within =
      " within " + std::to_string(timeout.count()) + " ms of the close";
  // "a.so\nClose" gives plugin "a.so" and step "Close"; "\nI/O thread" gives an empty plugin and
  // "I/O thread".
  const std::size_t split = step.find('\n');
  const std::string plugin = step.substr(0, split);
  const std::string what =
      split == std::string::npos ? "" : step.substr(split + 1);
  // No step means that the shut-down of the plugins has not begun, so the main thread is still
  // delivering events. The watch tells whether it sits in a plugin's call.
  if (step.empty()) {
    CallWatch::Call call;
    if (bus_.dispatchWatch().Check(INT64_MAX, call)) {
      problems_.Add(std::string(call.plugin) + "'s " + call.entry +
                    " did not return" + within);
    } else {
      problems_.Add("the dispatch loop did not deliver the queued events" +
                    within);
    }
  } else if (what == "Close" || what == "Unload") {
    problems_.Add(plugin + "'s " + what + " did not return" + within);
  } else if (what == "I/O thread") {
    problems_.Add("the I/O thread did not end" + within + ": " + io_.Running() +
                  " did not return");
  } else {
    problems_.Add(
        "the " + what + " of " + plugin + " did not end" + within +
        (what == "carrier thread" ? " (a direct request's Read)" : ""));
  }
  // Threads further down the list that have not ended either.
  std::vector<std::string> running;
  // The lines are gathered during the walk and added after it, so that problems_ is not used from
  // inside ForEach.
  host_.plugins().ForEach([&](const PLUGININFO& info) {
    const std::pair<const char*, PluginCallEnd*> ends[] = {
        {"reader thread", info.readerEnd.get()},
        {"worker thread", info.workerEnd.get()}};
    for (const auto& [name, end] : ends) {
      // A wait of 0 ms only asks whether the thread has ended.
      if (end == nullptr || end->WaitFor(std::chrono::milliseconds(0))) {
        continue;
      }
      // This one was named above as the step that holds up the close.
      if (info.fileName == plugin && what == name) continue;
      running.push_back(std::string("the ") + name + " of " + info.fileName +
                        " has not ended either");
    }
    return true;
  });
  for (const std::string& text : running) problems_.Add(text);
}

// Delivers on the caller's own thread. The state lock covers only the check and is free again when
// the bus is called.
int32_t PluginHarness::PushEvent(const vzh_event& event) {
  {
    MutexLock lock(&stateLock_);
    if (phase_ != Phase::kRunning) {
      std::fprintf(stderr,
                   "vuzozor testkit: an event pushed while the harness is not "
                   "running (start it first; pushes end with the close)\n");
      return VZ_RESULT_REFUSED;
    }
  }
  _EventParmsIn in;
  _EventParmsOut out;
  FillEventBlocks(in, out, event.source, event.kinds, event.class_, event.data,
                  event.length);
  // Set after FillEventBlocks, which takes no value for these three words.
  in.stream = event.stream;
  in.level = event.level;
  in.admit = event.admit;
  // A failed call whose result word still says done would pass for a success, so it is reported as
  // refused.
  if (bus_.PluginEvent(&in, &out) != 0 && out.result == VZ_RESULT_DONE) {
    return VZ_RESULT_REFUSED;
  }
  return out.result;
}

// The document goes in under the core's own module id, so plugins see it as coming from the core.
int32_t PluginHarness::PushDocument(uint32_t kinds, const std::string& text) {
  vzh_event event{};
  event.source = VZ_CORE_MODULE_ID;
  event.kinds = kinds;
  event.class_ = VZ_CLASS_DOCUMENT;
  event.data = text.data();
  event.length = static_cast<uint32_t>(text.size());
  return PushEvent(event);
}

// Checks the packet, then runs it on the I/O thread and waits for the plugin to return. A packet
// pushed from within such a job would wait for itself until the timeout.
int PluginHarness::PushPacket(const uint8_t* packet, uint32_t length) {
  PacketHeader header;
  if (packet == nullptr || length < sizeof header ||
      length > kMaxPacketLength) {
    std::fprintf(stderr,
                 "vuzozor testkit: a packet of %" PRIu32
                 " bytes: the channel takes 16 to %" PRIu32 "\n",
                 length, kMaxPacketLength);
    return VZH_ERROR;
  }
  // The length was checked first, so 16 bytes are there to read. They are copied because the
  // caller's buffer may not be aligned for the header.
  std::memcpy(&header, packet, sizeof header);
  if (header.length != length) {
    std::fprintf(stderr,
                 "vuzozor testkit: a packet of %" PRIu32
                 " bytes whose length word says %" PRIu32 "\n",
                 length, header.length);
    return VZH_ERROR;
  }
  const PacketAction action = ClassifyPacket(header);
  if (action.kind != PacketAction::kForward) {
    std::fprintf(stderr,
                 "vuzozor testkit: packet type %" PRIu32
                 " is the channel's own (7 identity, 8 stop); plugins never "
                 "see it: use vzh_close to stop\n",
                 header.type);
    return VZH_ERROR;
  }
  {
    MutexLock lock(&stateLock_);
    if (phase_ != Phase::kRunning || options_.no_supervisor != 0) {
      std::fprintf(stderr, "vuzozor testkit: a packet pushed while %s\n",
                   options_.no_supervisor != 0
                       ? "the harness runs without a supervisor"
                       : "the harness is not running");
      return VZH_ERROR;
    }
  }
  // The job shares this copy. If the plugin is still busy when Run gives up, the caller can free
  // its packet without pulling the bytes away.
  auto bytes = std::make_shared<std::vector<uint8_t>>(packet, packet + length);
  const uint32_t number = action.pluginNumber;
  char what[64];
  std::snprintf(what, sizeof what,
                "the IOCTL (packet) of plugin number 0x%03" PRIX32, number);
  if (!io_.Run(
          [this, bytes, number] {
            // The lambda is analysed by itself, so it has to state that it runs in the I/O role.
            ioThreadRole.AssertHeld();
            host_.ForwardPacket(bytes->data(),
                                static_cast<uint32_t>(bytes->size()), number);
          },
          what, timeout_)) {
    problems_.Add(std::string(what) + " did not return within " +
                  std::to_string(timeout_.count()) + " ms");
    return VZH_ERROR;
  }
  return 0;
}

// A source that no plugin has, such as 0x12, becomes "module 0x00000012".
std::string PluginHarness::NameOf(uint32_t source) const {
  if (source == VZ_CORE_MODULE_ID) return "core";
  std::string name;
  host_.plugins().ForEach([&](const PLUGININFO& plugin) {
    if (plugin.pluginId() != source) return true;
    name = plugin.fileName;
    return false;
  });
  return name.empty() ? "module " + Hex(source) : name;
}

void PluginHarness::CheckBlockWords(const _EventParmsIn& in,
                                    const _EventParmsOut& out) {
  for (const BlockWordFault& fault : FindBlockWordFaults(in, out)) {
    problems_.Add(DescribeBlockWordFault(NameOf(in.source), in.kinds, fault));
  }
}

// Every call of a plugin comes through here. Its blocks are checked, the call is recorded as
// begun, then an injected answer or the bus answers it and the record is completed.
int32_t PluginHarness::PluginCall(_EventParmsIn* in, _EventParmsOut* out) {
  // The call still goes to the bus, so the plugin gets the core's own answer to a missing block.
  if (in == nullptr || out == nullptr) {
    problems_.Add(std::string("a plugin called the core without its ") +
                  (in == nullptr ? "in-block" : "out-block") +
                  (in != nullptr ? " (source " + Hex(in->source) + ")" : ""));
    return bus_.PluginEvent(in, out);
  }
  CheckBlockWords(*in, *out);
  // The sink records log lines, the core's own among them.
  if (IsLogEvent(*in)) return bus_.PluginEvent(in, out);

  vzh_capture capture{};
  switch (in->kinds) {
    case VZ_KINDS_RELEASE:
      capture.what = VZH_RELEASE;
      break;
    case VZ_KINDS_SEND:
      capture.what = VZH_SEND;
      break;
    default:
      // Direct requests and cancels carry no source, which is how they are told from posts.
      capture.what = in->source != 0                ? VZH_POST
                     : in->kinds == VZ_KINDS_CANCEL ? VZH_CANCEL
                                                    : VZH_REQUEST;
      break;
  }
  capture.source = in->source;
  capture.kinds = in->kinds;
  capture.class_ = in->class_;
  capture.stream = in->stream;
  capture.level = in->level;
  const bool release = capture.what == VZH_RELEASE;
  // A release names a block by its address, so the address is recorded and the bytes are not.
  if (release) capture.block = in->data;
  std::string plugin = NameOf(in->source);
  int32_t injected = VZ_RESULT_DONE;
  // A second copy, with pointers to the live name and data, serves only the matching. Take has to
  // run before `plugin` is moved away below, or call.plugin would point at an emptied string.
  vzh_capture call = capture;
  call.plugin = plugin.c_str();
  call.data = static_cast<const uint8_t*>(in->data);
  call.length = in->data != nullptr ? in->length : 0;
  const bool answered = injections_.Take(call, injected);
  // Before the call: a send's block is the core's once the call begins, and
  // what a post sets off must come after it.
  const std::size_t index =
      captures_.Begin(capture, std::move(plugin), release ? nullptr : in->data,
                      release ? 0 : in->length);
  // The bus does not see an answered call, but its record is completed like any other, so waits
  // find it with the injected result.
  if (answered) {
    // As the core does with a send it does not write.
    if (capture.what == VZH_SEND) std::free(in->data);
    out->result = injected;
    captures_.Complete(index, injected);
    // Lack of memory is the one injected answer that also fails the call itself; the others return
    // 0 and speak through the result word.
    return injected == VZ_RESULT_NO_MEMORY ? -1 : 0;
  }
  const int32_t rc = bus_.PluginEvent(in, out);
  // Waits that reach this record are held up until now. What is kept is the result word, not the
  // return code.
  captures_.Complete(index, out->result);
  return rc;
}

void PluginHarness::RecordingSink::Write(uint32_t module, int32_t level,
                                         const char* text) {
  if (text == nullptr) return;
  vzh_capture capture{};
  capture.what = VZH_LOG;
  capture.source = module;
  capture.level = level;
  // Recorded before quiet_ is looked at: a quiet harness prints nothing but can still be asked for
  // its log lines.
  harness_.captures_.Add(capture, harness_.NameOf(module), text,
                         static_cast<uint32_t>(std::strlen(text)));
  if (module == VZ_CORE_MODULE_ID && harness_.reportingLeaks_.load()) {
    harness_.problems_.Add(std::string("a block kept and never given back: ") +
                           text);
  }
  if (quiet_) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc;
  // Several threads may log at once, and gmtime would have them share one buffer.
  gmtime_r(&now, &utc);
  char name[ModuleNames::kShownLength + 1];
  moduleNames().CopyShownName(module, name);
  PrintConsoleLine(stderr, utc, name, level, text, false);
}

}  // namespace vz
