// The service manager's notify socket, held by the test, and one core per
// working folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/core_process.h"
#include "tests/e2e/rodere_run.h"

namespace vz::vztest {
namespace {

using Clock = std::chrono::steady_clock;

// A datagram socket standing in for the service manager's: bound to a file
// in the sandbox, or to an abstract name ("@..." in NOTIFY_SOCKET). Unless
// told not to, a thread of its own reads every message as it comes.
class NotifySocket {
 public:
  NotifySocket(const std::string& folder, bool abstract, bool read = true) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (abstract) {
      const std::string name =
          "vuzozor-test-" + std::to_string(getpid()) + "-" +
          std::to_string(Clock::now().time_since_epoch().count());
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                      name.size());
      env_ = "NOTIFY_SOCKET=@" + name;
    } else {
      const std::string path = folder + "/notify";
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      env_ = "NOTIFY_SOCKET=" + path;
    }
    bound_ = fd_ >= 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (bound_ && read) reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool bound() const { return bound_; }
  const std::string& env() const { return env_; }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // The first message from index `from` on that holds `text`, or "" when
  // none came within `timeout`.
  std::string WaitFor(const std::string& text, milliseconds timeout,
                      std::size_t from = 0) {
    std::string found;
    Eventually(
        [&] {
          const std::vector<std::string> all = Messages();
          for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  void Read() {
    while (!done_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 20) != 1) continue;
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::string env_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

// How many of `messages` from index `from` on are `text`.
int Count(const std::vector<std::string>& messages, const std::string& text,
          std::size_t from = 0) {
  int n = 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    n += messages[i] == text ? 1 : 0;
  }
  return n;
}

TEST(ServiceNotify, ReadyWithPluginCountsThenWatchdogPingsThenStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    CoreSandbox sandbox;
    sandbox.AddProbe("a-good.so", "id 0x10000\n");
    sandbox.AddProbe("b-refuses.so", "id 0x20000\nresult Open 5 0\n");
    // Failed: an Open that returns an error, and a file that does not load.
    sandbox.WriteFile(sandbox.pluginsDir() + "/c-text.so", "no plugin\n");
    NotifySocket manager(sandbox.root(), abstract);
    ASSERT_TRUE(manager.bound());
    // A ping due every quarter of a second.
    CoreProcess core(
        sandbox,
        {.terminal = true, .env = {manager.env(), "WATCHDOG_USEC=1000000"}});
    const std::string ready = manager.WaitFor("READY=1", kLongWait);
    ASSERT_EQ(ready, "READY=1\nSTATUS=plugins: 2 loaded, 1 opened, 2 failed");
    EXPECT_TRUE(core.WaitForOutput("successfully started", kStepWait));
    ASSERT_TRUE(Eventually(
        [&] { return Count(manager.Messages(), "WATCHDOG=1") >= 4; }));
    // Nothing but READY and the pings.
    const std::vector<std::string> messages = manager.Messages();
    EXPECT_EQ(Count(messages, "WATCHDOG=1") + 1,
              static_cast<int>(messages.size()));
    core.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitFor("STOPPING=1", kLongWait), "STOPPING=1");
    EXPECT_EQ(core.Stop(), 0);
  }
}

TEST(ServiceNotify, NoPingsUnlessTheManagerAsksForThemForThisProcess) {
  // No WATCHDOG_USEC; one for another process; one that does not read.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"},
      {"WATCHDOG_USEC=soon"},
  };
  for (const std::vector<std::string>& extra : cases) {
    SCOPED_TRACE(extra.empty() ? "no watchdog" : extra.back());
    CoreSandbox sandbox;
    NotifySocket manager(sandbox.root(), false);
    ASSERT_TRUE(manager.bound());
    CoreOptions options{.terminal = true};
    options.env = extra;
    options.env.push_back(manager.env());
    CoreProcess core(sandbox, options);
    EXPECT_EQ(manager.WaitFor("READY=1", kLongWait),
              "READY=1\nSTATUS=plugins: 0 loaded, 0 opened, 0 failed");
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(Count(manager.Messages(), "WATCHDOG=1"), 0);
    if (extra.size() == 1) {
      EXPECT_TRUE(
          core.WaitForOutput("cannot read the watchdog settings", kStepWait));
    }
    EXPECT_EQ(core.Stop(), 0);
  }
}

// Under a unit, rodere is the service's main process and WATCHDOG_PID names
// it; the core it starts is the one that pings, so rodere names the core.
// A watchdog for another process is none of the core's business.
TEST(ServiceNotify, UnderRodereTheCorePingsAWatchdogMeantForRodere) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool pings;
  } cases[] = {
      // The test cannot know rodere's number before it starts; unset names
      // whoever reads it, as the manager's own reader takes it.
      {"for rodere", {"WATCHDOG_USEC=1000000"}, true},
      {"for another process",
       {"WATCHDOG_USEC=1000000", "WATCHDOG_PID=" + std::to_string(getpid())},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSandbox sandbox;
    NotifySocket manager(sandbox.root(), false);
    ASSERT_TRUE(manager.bound());
    CoreOptions options{.terminal = true, .binary = InstallRodere(sandbox)};
    options.env = c.env;
    options.env.push_back(manager.env());
    CoreProcess rodere(sandbox, options);
    EXPECT_EQ(manager.WaitFor("READY=1", kLongWait),
              "READY=1\nSTATUS=plugins: 1 loaded, 1 opened, 0 failed");
    if (c.pings) {
      EXPECT_TRUE(Eventually(
          [&] { return Count(manager.Messages(), "WATCHDOG=1") >= 2; }));
    } else {
      std::this_thread::sleep_for(milliseconds(800));
      EXPECT_EQ(Count(manager.Messages(), "WATCHDOG=1"), 0);
    }
    rodere.Signal(SIGTERM);
    EXPECT_EQ(manager.WaitFor("STOPPING=1", kLongWait), "STOPPING=1");
    EXPECT_EQ(rodere.WaitExit(kLongWait), 0) << rodere.Output();
  }
}

TEST(ServiceNotify, AStalledDispatchLoopStopsThePingsUntilTheCallReturns) {
  CoreSandbox sandbox;
  sandbox.AddProbe("a-poster.so", "id 0x10000\non Open post 0x4 0 wake\n");
  sandbox.AddProbe("b-slow.so", "id 0x20000\nevents 1\non Write sleep 7500\n");
  NotifySocket manager(sandbox.root(), false);
  ASSERT_TRUE(manager.bound());
  CoreProcess core(sandbox, {.terminal = true,
                             .env = {manager.env(), "WATCHDOG_USEC=1000000"}});
  ASSERT_FALSE(manager.WaitFor("READY=1", kLongWait).empty());
  ASSERT_TRUE(core.WaitForOutput("no more watchdog pings", kLongWait))
      << core.Output();
  // What was sent before the tick that found the stall has been read by
  // now; from then on nothing may come while Write sleeps.
  const std::size_t atStall = manager.Messages().size();
  EXPECT_GE(Count(manager.Messages(), "WATCHDOG=1"), 10);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(manager.Messages().size(), atStall);
  ASSERT_TRUE(core.WaitForOutput("watchdog pings resume", kLongWait));
  EXPECT_EQ(manager.WaitFor("WATCHDOG=1", kStepWait, atStall), "WATCHDOG=1");
  EXPECT_EQ(core.Stop(), 0);
}

TEST(ServiceNotify, AManagerThatDoesNotReadHoldsNothingUp) {
  CoreSandbox sandbox;
  NotifySocket manager(sandbox.root(), false, /*read=*/false);
  ASSERT_TRUE(manager.bound());
  // A ping on every tick: the socket's queue is full within a few seconds.
  CoreProcess core(sandbox, {.terminal = true,
                             .env = {manager.env(), "WATCHDOG_USEC=100000"}});
  ASSERT_TRUE(core.WaitForOutput(
      "the service manager is not taking notifications: ", kLongWait));
  EXPECT_EQ(core.Stop(), 0);
  EXPECT_NE(core.Output().find("stopping core version"), std::string::npos);
}

struct FileState {
  std::string bytes;
  int64_t mtimeNs;
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> FolderState(const CoreSandbox& sandbox) {
  std::map<std::string, FileState> state;
  for (const char* name : {"vuzozor.lock", "core.xml", "plugins.xml"}) {
    const std::string path = sandbox.workDir() + "/" + name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) continue;
    state[name] = {sandbox.ReadFile(path),
                   static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                       info.st_mtim.tv_nsec};
  }
  return state;
}

TEST(FolderLock, ASecondCoreInTheFolderIsRefusedAndTouchesNoFile) {
  CoreSandbox sandbox;
  sandbox.AddProbe("a-probe.so", "id 0x10000\n");
  CoreProcess first(sandbox, {.terminal = true});
  ASSERT_TRUE(first.WaitForOutput("successfully started", kLongWait));
  ASSERT_TRUE(WaitForFileText(sandbox.workDir() + "/plugins.xml", "</kDVR>",
                              kStepWait));
  const std::map<std::string, FileState> before = FolderState(sandbox);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before.at("vuzozor.lock").bytes,
            std::to_string(first.pid()) + "\n");

  CoreProcess second(sandbox, {.terminal = true});
  EXPECT_EQ(second.WaitExit(kLongWait), 2);
  const std::vector<std::string> refusal =
      LinesWith(second.Output(), "another core runs in this working folder");
  ASSERT_EQ(refusal.size(), 1u) << second.Output();
  EXPECT_NE(refusal[0].find("process " + std::to_string(first.pid()) +
                            " holds vuzozor.lock"),
            std::string::npos)
      << refusal[0];
  EXPECT_EQ(LinesWith(second.Output(), "successfully started").size(), 0u);
  EXPECT_EQ(FolderState(sandbox), before);

  EXPECT_EQ(first.Stop(), 0);
  // The lock went with its holder: the next core starts.
  CoreProcess third(sandbox, {.terminal = true});
  ASSERT_TRUE(third.WaitForOutput("successfully started", kLongWait));
  EXPECT_EQ(sandbox.ReadFile(sandbox.workDir() + "/vuzozor.lock"),
            std::to_string(third.pid()) + "\n");
  EXPECT_EQ(third.Stop(), 0);
}

}  // namespace
}  // namespace vz::vztest
