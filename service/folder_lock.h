// One core per working folder: a lock on the file "vuzozor.lock" there,
// held for the life of the process, with the holder's process id in it.
#ifndef VZ_SERVICE_FOLDER_LOCK_H_
#define VZ_SERVICE_FOLDER_LOCK_H_

#include <sys/types.h>

#include <string>

namespace vz {

inline constexpr char kFolderLockFile[] = "vuzozor.lock";

class FolderLock {
 public:
  enum class Result {
    kHeld,    // this process holds the lock
    kTaken,   // another process holds it: holderPid() names it if it can
    kFailed,  // the file could not be opened or locked: error() says why
    // The process lacks what it takes to open a file (descriptors, memory),
    // which it would lack for its own work too: error() says which.
    kLacking,
  };

  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Main thread, once, before any other file of the folder is touched:
  // opens (creating when missing) and locks `path` without waiting. Only
  // the holder changes the file: it replaces its content with its process
  // id and a newline. A file that is locked is opened but neither
  // truncated nor written. The descriptor is close-on-exec; the lock is
  // the open file's (F_OFD_SETLK), so it is not lost to a thread or a
  // child that closes another descriptor of the file.
  Result Take(const std::string& path = kFolderLockFile);

  // After kTaken: the holder's process id as the file says it, or 0 when
  // the file does not (yet) hold one.
  pid_t holderPid() const { return holderPid_; }
  // After kFailed, or a failure to write the process id after kHeld: what
  // went wrong ("open: Permission denied"); empty otherwise.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  pid_t holderPid_ = 0;
  std::string error_;
};

}  // namespace vz

#endif  // VZ_SERVICE_FOLDER_LOCK_H_
