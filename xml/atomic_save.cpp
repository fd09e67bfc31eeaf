#include "xml/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "base/error_text.h"
#include "xml/save_failures.h"
#include "xml/save_file_names.h"

namespace vz {

namespace {

// "write error 28 (No space left on device)".
std::string ErrnoMessage(const char* what, int error) {
  return std::string(what) + " " + ErrorNumberAndText(error);
}

// "cannot rename a to b: Permission denied", for the steps of the swap.
std::string StepFailure(const std::string& step, int error) {
  return "cannot " + step + ": " + ErrorText(error);
}

// Writes and syncs the pending file; returns the first failure's message,
// empty when the file holds `text` on stable storage. Only a regular file
// is written: a FIFO without a reader fails the open (ENXIO) rather than
// blocking it, a symbolic link fails it (ELOOP), a directory (EISDIR), and
// anything else that opens is refused as EINVAL.
std::string WritePending(XmlFileSystem& files, const std::string& path,
                         const std::string& text) {
  const int fd = files.Open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoMessage("create error", errno);
  struct stat status;
  const bool stated = files.Fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    const int error = stated ? EINVAL : errno;
    files.Close(fd);
    return ErrnoMessage("create error", error);
  }
  std::string message;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        files.Write(fd, text.data() + written, text.size() - written);
    if (n < 0) message = ErrnoMessage("write error", errno);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Unsynced data could still be lost after the rename has made it the target.
  if (message.empty() && files.Sync(fd) != 0) {
    message = ErrnoMessage("sync error", errno);
  }
  if (files.Close(fd) != 0 && message.empty()) {
    message = ErrnoMessage("close error", errno);
  }
  if (message.empty() && written != text.size()) {
    message = "only wrote " + std::to_string(written) + " of " +
              std::to_string(text.size()) + " bytes";
  }
  return message;
}

// Moves the pending file to the target, parking the previous target as the
// backup; returns why it could not, empty when the new file is in place. On
// failure the pending file is gone and the target is as before. A target
// that is there but not a regular file (a directory, a FIFO) is left alone.
std::string Swap(XmlFileSystem& files, const std::string& target,
                 const std::string& pending, const std::string& backup,
                 const XmlEnv& env) {
  struct stat status;
  if (files.Stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return target + " is not a regular file";
  }
  if (const int error = RemoveFile(files, backup.c_str()); error != 0) {
    return StepFailure("delete " + backup, error);
  }
  // ENOENT: there is no target yet.
  if (files.Rename(target.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return StepFailure("rename " + target + " to " + backup, errno);
  }
  if (files.Rename(pending.c_str(), target.c_str()) != 0) {
    const std::string why =
        StepFailure("rename " + pending + " to " + target, errno);
    if (files.Rename(backup.c_str(), target.c_str()) != 0 && errno != ENOENT) {
      env.Log(VZ_LEVEL_WARNING,
              target + ": " +
                  StepFailure("move " + backup + " back to " + target, errno) +
                  "; the previous content stays there");
    }
    return why;
  }
  return "";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns 0 or the errno of the failing call.
int SyncDirectory(XmlFileSystem& files, const std::string& directory) {
  const int fd =
      files.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int error = files.Sync(fd) == 0 ? 0 : errno;
  files.Close(fd);
  return error;
}

// Removes what a failed save left under the pending name.
void RemovePending(XmlFileSystem& files, const std::string& name,
                   const std::string& pending, const XmlEnv& env) {
  if (const int error = RemoveFile(files, pending.c_str()); error != 0) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": " + StepFailure("delete " + pending, error));
  }
}

bool Fail(XmlDocument& document, const std::string& name,
          const std::string& message, const XmlEnv& env) {
  document.RecordSaveFailure(message);
  if (env.saveFailures != nullptr) {
    env.saveFailures->Record(name, static_cast<int64_t>(std::time(nullptr)),
                             message);
  }
  env.Log(VZ_LEVEL_WARNING, name + ": " + message);
  return false;
}

}  // namespace

bool SaveFileAtomic(XmlDocument& document, const std::string& name,
                    const XmlEnv& env) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  XmlFileSystem& files = *env.files;
  const std::string pending = PendingFileName(name);
  const std::string backup = BackupFileName(name);

  std::string message = WritePending(files, pending, printer.Str());
  if (message.empty()) {
    const std::string why = Swap(files, name, pending, backup, env);
    if (!why.empty()) message = "xml file swap failed: " + why;
  }
  if (!message.empty()) {
    RemovePending(files, name, pending, env);
    return Fail(document, name, message, env);
  }
  // The rename must be durable before the backup goes, or a power cut could
  // leave neither file.
  if (const int error = SyncDirectory(files, DirectoryOf(name)); error != 0) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": directory sync error " + ErrorNumberAndText(error));
  }
  if (const int error = RemoveFile(files, backup.c_str()); error != 0) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": " + StepFailure("delete " + backup, error));
  }
  return true;
}

}  // namespace vz
