#include "tools/rodere/core_launch.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/child_start.h"
#include "tools/rodere/log_lines.h"

namespace rodere {
namespace {

// A pseudo-terminal for the core's standard output. Both ends close on exec:
// the child puts its copy of the slave on descriptor 1 itself.
bool OpenTerminal(int& master, int& slave) {
  termios settings{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ComplainErrno("cannot open a pseudo-terminal for the core");
    return false;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Lines are copied as the core wrote them, with no CR added; nobody types
  // into this terminal, so nothing is echoed either.
  if (tcgetattr(slave, &settings) == 0) {
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &settings);
  }
  return true;
}

}  // namespace

LaunchedCore LaunchCore(std::vector<std::string> command, int pipeEnd,
                        bool ownTerminal) {
  command.push_back(std::to_string(pipeEnd));
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // WATCHDOG_PID unset: the watchdog is for whoever reads it.
  const char* watchdogPid = std::getenv("WATCHDOG_PID");
  const bool watchdogIsOurs =
      watchdogPid == nullptr || std::to_string(getpid()) == watchdogPid;

  LaunchedCore core;
  int slave = -1;
  if (ownTerminal && !OpenTerminal(core.console, slave)) return core;
  // Whatever rodere inherited stays out of the core: only the pipe is
  // handed down, and the terminal's slave as its standard output.
  vz::ChildSetup setup;
  setup.stdoutFd = slave;
  setup.closeInherited = true;
  setup.keepFd = pipeEnd;
  core.pid = vz::StartChild(
      setup,
      [&argv, watchdogIsOurs] {
        // Under a service manager's watchdog the core is the one that pings:
        // the manager takes pings only from the process WATCHDOG_PID names,
        // which is rodere when rodere is the service's main process. A
        // watchdog meant for another process is left as it is, and the core
        // sends no pings to it. rodere has one thread, so setenv is safe
        // here.
        if (std::getenv("WATCHDOG_USEC") != nullptr && watchdogIsOurs) {
          setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        }
        execvp(argv[0], argv.data());
      },
      [&argv](const char* step, int error) {
        if (std::strcmp(step, "exec") == 0) {
          Complain(Priority::kErr, "rodere: cannot run %s: %s", argv[0],
                   std::strerror(error));
        } else {
          Complain(Priority::kErr, "rodere: cannot start the core: %s: %s",
                   step, std::strerror(error));
        }
      });
  if (core.pid < 0) ComplainErrno("cannot start the core: fork");
  if (slave >= 0) close(slave);
  if (core.pid < 0 && core.console >= 0) {
    close(core.console);
    core.console = -1;
  }
  return core;
}

}  // namespace rodere
