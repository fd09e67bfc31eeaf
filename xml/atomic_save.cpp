#include "xml/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vuzozor/plugin_api.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "xml/save_file_names.h"

namespace {

std::string ErrnoMessage(const char* what, int error) {
  return std::string(what) + " " + std::to_string(error);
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
// backup; on failure the pending file is gone and the target is as before.
// A target that is there but not a regular file (a directory, a FIFO) is
// left alone.
bool Swap(XmlFileSystem& files, const std::string& target,
          const std::string& pending, const std::string& backup) {
  struct stat status;
  if (files.Stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    files.Unlink(pending.c_str());
    return false;
  }
  if (files.Unlink(backup.c_str()) != 0 && errno != ENOENT) {
    files.Unlink(pending.c_str());
    return false;
  }
  // ENOENT: there is no target yet.
  if (files.Rename(target.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    files.Unlink(pending.c_str());
    return false;
  }
  if (files.Rename(pending.c_str(), target.c_str()) != 0) {
    files.Unlink(pending.c_str());
    files.Rename(backup.c_str(), target.c_str());
    return false;
  }
  return true;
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

bool Fail(XmlDocument& document, const std::string& name,
          const std::string& message, const XmlEnv& env) {
  document.RecordSaveFailure(message);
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

  const std::string message = WritePending(files, pending, printer.Str());
  if (!message.empty()) {
    files.Unlink(pending.c_str());
    return Fail(document, name, message, env);
  }
  if (!Swap(files, name, pending, backup)) {
    return Fail(document, name, "xml file swap failed", env);
  }
  // The rename must be durable before the backup goes, or a power cut could
  // leave neither file.
  if (const int error = SyncDirectory(files, DirectoryOf(name)); error != 0) {
    env.Log(VZ_LEVEL_WARNING,
            name + ": directory sync error " + std::to_string(error));
  }
  files.Unlink(backup.c_str());
  return true;
}

bool SaveFileInPlace(const TiXmlDocument& document, const std::string& name,
                     const XmlEnv& env) {
  XmlFileSystem& files = *env.files;
  const auto fail = [&](const char* what, int error) {
    env.Log(VZ_LEVEL_WARNING, name + ": " + ErrnoMessage(what, error));
    return false;
  };
  // No O_TRUNC until the file is known to be regular.
  const int fd = files.Open(name.c_str(),
                            O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create error", errno);
  struct stat status;
  const bool stated = files.Fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    const int error = stated ? EINVAL : errno;
    files.Close(fd);
    return fail("create error", error);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int error = errno;
    files.Close(fd);
    return fail("write error", error);
  }
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    files.Close(fd);
    return fail("create error", error);
  }
  errno = 0;
  const bool printed = document.SaveFile(file);
  const int print_error = errno;
  if (std::fclose(file) != 0) return fail("write error", errno);
  return printed ? true : fail("write error", print_error);
}
