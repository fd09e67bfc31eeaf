/*
 * Counts user-space instructions and CPU cycles of the whole process between Start and Stop, using
 * two perf events per thread. Start opens a pair for each thread listed under /proc and enables
 * them together; Stop disables them, adds up the values and closes them, after which Fields turns
 * the sums into text per unit of work. If counting fails, a flag and a reason are kept and Fields
 * yields n/a. Voluntary context switches are read separately from /proc and need no counters.
 */
#include "hw_counters.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vzbench {
namespace {

// More threads than any bench core runs; past it the figures are n/a.
constexpr size_t kMaxThreads = 512;

int OpenCounter(pid_t tid, uint64_t config) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = config;
  // Opened stopped, so that Start can set up every thread first and then enable all counters in
  // one short loop.
  attr.disabled = 1;
  attr.exclude_kernel = 1;  // allowed at perf_event_paranoid 2
  attr.exclude_hv = 1;
  attr.inherit = 1;  // and the threads this one starts meanwhile
  return static_cast<int>(
      syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::string Paranoid() {
  std::ifstream file("/proc/sys/kernel/perf_event_paranoid");
  std::string level;
  return file >> level ? level : "unknown";
}

std::string Explain(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case EOPNOTSUPP:
      return "the kernel has no hardware counters here (no PMU, e.g. a "
             "virtual machine that does not pass one through)";
    case EACCES:
    case EPERM:
      return "the kernel refused them (perf_event_paranoid=" + Paranoid() +
             "; as root or at 2 or below user-space counting is allowed)";
    default:
      return std::string("perf_event_open: ") + std::strerror(error);
  }
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return tids;
}

}  // namespace

HwCounters::~HwCounters() { Close(); }

void HwCounters::Close() {
  for (int fd : fds_) close(fd);
  fds_.clear();
}

// Begins by dropping the counters of an earlier run. It is all or nothing: a failure other than a
// vanished thread closes what was opened and leaves the reason.
bool HwCounters::Start() {
  Close();
  ok_ = false;
  const std::vector<pid_t> tids = Threads();
  if (tids.empty() || tids.size() > kMaxThreads) {
    reason_ = "cannot list this process's threads";
    return false;
  }
  for (pid_t tid : tids) {
    const int instructions = OpenCounter(tid, PERF_COUNT_HW_INSTRUCTIONS);
    // Saved at once, because opening the second counter may overwrite errno.
    const int error = errno;
    const int cycles =
        instructions < 0 ? -1 : OpenCounter(tid, PERF_COUNT_HW_CPU_CYCLES);
    if (instructions >= 0 && cycles >= 0) {
      fds_.push_back(instructions);
      fds_.push_back(cycles);
      continue;
    }
    // Picks the error of whichever open failed, and does so before the close below can change
    // errno.
    const int failed = instructions < 0 ? error : errno;
    if (instructions >= 0) close(instructions);
    if (failed == ESRCH) continue;  // the thread ended meanwhile
    reason_ = Explain(failed);
    Close();
    return false;
  }
  for (int fd : fds_) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  ok_ = true;
  return true;
}

// Closes the counters at the end, so each Stop needs a Start of its own before it.
void HwCounters::Stop() {
  if (!ok_) return;
  for (int fd : fds_) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  instructions_ = cycles_ = 0;
  // The fds alternate instructions, cycles.
  for (size_t i = 0; i < fds_.size(); ++i) {
    uint64_t value = 0;
    // One short read voids the whole result, since a sum lacking a thread would look like a valid
    // low figure.
    if (read(fds_[i], &value, sizeof value) != sizeof value) {
      ok_ = false;
      reason_ = "a counter could not be read";
      break;
    }
    (i % 2 == 0 ? instructions_ : cycles_) += value;
  }
  Close();
}

std::string HwCounters::Fields(const char* what, double units) const {
  char text[128];
  if (!ok_ || units <= 0) {
    std::snprintf(text, sizeof text, "instr_per_%s=n/a cycles_per_%s=n/a", what,
                  what);
  } else {
    std::snprintf(text, sizeof text, "instr_per_%s=%.0f cycles_per_%s=%.0f",
                  what, instructions_ / units, what, cycles_ / units);
  }
  return text;
}

uint64_t HwCounters::VoluntarySwitches() {
  uint64_t total = 0;
  for (pid_t tid : Threads()) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string word;
    // Compares whole words, so the nonvoluntary line does not match. A thread that has ended has
    // no status file to read and adds nothing.
    while (status >> word) {
      if (word != "voluntary_ctxt_switches:") continue;
      uint64_t count = 0;
      if (status >> count) total += count;
      break;
    }
  }
  return total;
}

std::string HwCounters::Unavailable() {
  // Probes with one counter on the calling thread, which tid 0 denotes, and never enables it.
  const int fd = OpenCounter(0, PERF_COUNT_HW_INSTRUCTIONS);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  return Explain(errno);
}

}  // namespace vzbench
