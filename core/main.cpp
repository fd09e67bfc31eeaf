// Entry point: command line, executable path, then the core's three phases.
#include <wx/app.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "check/check.h"
#include "core/command_line.h"
#include "core/signals.h"
#include "core/vuzozor.h"
#include "log/log_sink.h"
#include "log/visible_text.h"
#include "service/folder_lock.h"

namespace vz {

namespace {

void PrintHelp(const char* program) {
  std::fprintf(stderr, "core version %s\n", kBuiltInVersion);
  std::fprintf(stderr, "Usage: %s <pipe>\n", program);
}

// --check: one line per problem on standard output; 0 when there is none,
// 1 otherwise. Reads files only: no core, no plugin, no file written.
// The plugin folders are found beside the executable, as the core finds
// them; without its path only the settings files are looked at.
int RunCheck() {
  std::vector<std::string> lines = CheckSettingsFiles(".");
  boost::system::error_code error;
  const boost::filesystem::path exe =
      boost::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    lines.push_back("/proc/self/exe: " + error.message() +
                    "; the plugin folders are not looked at");
  } else {
    for (std::string& line : CheckPluginFiles(exe.parent_path().string())) {
      lines.push_back(std::move(line));
    }
  }
  // A file name or a value may hold a newline or an escape sequence: each
  // line stays one line, and the terminal shows it as it is.
  for (const std::string& line : lines) {
    std::printf("%s\n", VisibleText(line).c_str());
  }
  return lines.empty() ? 0 : 1;
}

// --check --print FILE: the standard copy on standard output, 0; or the
// reason on standard error, 1.
int RunPrint(const std::string& file) {
  std::string text, error;
  if (!StandardPrint(file, text, error)) {
    std::fprintf(stderr, "%s\n", VisibleText(error).c_str());
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Before the core exists its log path does not: the line goes straight to a
// sink of its own (syslog, and the console when it is a terminal).
void LogWithoutCore(const std::string& text,
                    int32_t level = VZ_LEVEL_CRITICAL) {
  LogSink sink;
  sink.moduleNames().Set(VZ_CORE_MODULE_ID, "core");
  sink.Write(VZ_CORE_MODULE_ID, level, text.c_str());
}

// One core per working folder. False, after a level-100 line, when another
// process holds the folder's lock; a lock that cannot be had for another
// reason is logged and the start goes on.
bool LockWorkingFolder(FolderLock& lock) {
  switch (lock.Take()) {
    case FolderLock::Result::kHeld:
      if (!lock.error().empty()) {
        LogWithoutCore(std::string("cannot write the process id into ") +
                           kFolderLockFile + ": " + lock.error(),
                       VZ_LEVEL_WARNING);
      }
      return true;
    case FolderLock::Result::kTaken: {
      const std::string holder =
          lock.holderPid() > 0
              ? "process " + std::to_string(lock.holderPid())
              : std::string("a process that has not written its id yet");
      LogWithoutCore(std::string("another core runs in this working folder: ") +
                     holder + " holds " + kFolderLockFile +
                     "; this one stops without touching a file");
      return false;
    }
    case FolderLock::Result::kLacking:
      LogWithoutCore(std::string("cannot lock ") + kFolderLockFile + ": " +
                     lock.error());
      std::fputs("failed to initialize core\n", stderr);
      return false;
    case FolderLock::Result::kFailed:
      LogWithoutCore(std::string("cannot lock ") + kFolderLockFile + ": " +
                         lock.error() +
                         "; a second core in this folder would not be "
                         "refused",
                     VZ_LEVEL_WARNING);
      return true;
  }
  return true;
}

}  // namespace

}  // namespace vz

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread gets the handlers.
  vz::CatchQuietSignals();
  const char* program = argc > 0 ? argv[0] : "";
  vz::CommandLine commandLine = vz::ParseCommandLine(argc, argv);
  switch (commandLine.action) {
    case vz::CommandLine::Action::kHelp:
      vz::PrintHelp(program);
      return 0;
    case vz::CommandLine::Action::kVersion:
      std::printf("core version %s\n", vz::kBuiltInVersion);
      return 0;
    case vz::CommandLine::Action::kRefuse:
      std::fprintf(stderr, "%s: %s\n", program, commandLine.error.c_str());
      vz::PrintHelp(program);
      return 2;
    case vz::CommandLine::Action::kPrint:
      return vz::RunPrint(commandLine.printFile);
    case vz::CommandLine::Action::kCheck:
      return vz::RunCheck();
    case vz::CommandLine::Action::kRun:
      break;
  }

  // First of all: a second core in this folder reads and writes no file.
  vz::FolderLock folderLock;
  if (!vz::LockWorkingFolder(folderLock)) return 2;

  wxInitialize();

  boost::system::error_code error;
  boost::filesystem::path exe =
      boost::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "failed to find canonical path: %s\n",
                 error.message().c_str());
    return 1;
  }

  // The core embeds the pipe's 64 KiB receive buffer: it lives on this stack.
  // Building it takes descriptors (the I/O service's), which may be lacking.
  std::optional<vz::vuzozor> core;
  try {
    core.emplace(exe.string());
  } catch (const std::exception& failure) {
    vz::LogWithoutCore(std::string("failed to build the core: ") +
                       failure.what());
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  if (!core->Init(commandLine.pipeFd) || !core->Start()) {
    std::fputs("failed to initialize core\n", stderr);
    return 2;
  }
  wxUninitialize();
  return 0;
}
