// vuzozor::Init: the user, groups and capabilities the core runs with, and
// the pipe.
#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/capabilities.h"
#include "core/vuzozor.h"
#include "log/logger.h"

namespace vz {

namespace {

constexpr int kMaxGroups = 256;

// The real user of the process that started us; 0 when it cannot be read.
uid_t ParentUserId() {
  std::string path = "/proc/" + std::to_string(getppid()) + "/status";
  std::FILE* status = std::fopen(path.c_str(), "re");
  if (status == nullptr) return 0;
  unsigned uid = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    found = std::sscanf(line, "Uid: %u", &uid) == 1;
  }
  std::fclose(status);
  return found ? uid : 0;
}

}  // namespace

bool vuzozor::Init(int pipeFd) {
  ScopedThreadRole main(mainThreadRole);
  logSink_.moduleNames().Set(VZ_CORE_MODULE_ID, "core");
  umask(077);
  // Keeps the capability sets across the change away from user 0 below.
  // Only a privileged process may set it; without privilege there is no
  // change away from user 0 for it to matter to.
  if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 && geteuid() == 0) {
    logger_.Log(VZ_LEVEL_WARNING, "prctl(PR_SET_SECUREBITS) failed: %s",
                std::strerror(errno));
  }

  const uid_t parentUid = ParentUserId();
  uid_t realUid, effectiveUid, savedUid;
  gid_t realGid, effectiveGid, savedGid;
  getresuid(&realUid, &effectiveUid, &savedUid);
  getresgid(&realGid, &effectiveGid, &savedGid);
  // A set-user-ID or set-group-ID start differs from the real ids only in the
  // effective and saved ones; all three are changed together.
  const bool setUserId = effectiveUid != realUid || savedUid != realUid;
  if (parentUid != realUid || setUserId) {
    errno = 0;
    const passwd* entry = getpwuid(parentUid);
    if (entry == nullptr) {
      logger_.Log(VZ_LEVEL_CRITICAL, "getpwuid failed: %s",
                  std::strerror(errno));
      return false;
    }
    const std::string name = entry->pw_name;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // The set-user-ID bit lends privilege to drop, never a user to take: a
    // parent that is not the user who started us (one that went away leaves
    // init, user 0, as the parent) is refused as the kernel would refuse it
    // to a core without the bit.
    if (setUserId && realUid != 0 && uid != realUid) {
      logger_.Log(VZ_LEVEL_CRITICAL, "setuid/gid failed: %s",
                  std::strerror(EPERM));
      return false;
    }
    // Groups can be installed only while the effective user is 0; without
    // it the process keeps those its parent gave it, and the change of user
    // below is what fails.
    if (effectiveUid == 0) {
      gid_t groups[kMaxGroups];
      int count = kMaxGroups;
      errno = 0;
      if (getgrouplist(name.c_str(), gid, groups, &count) < 0) {
        if (count > kMaxGroups) {
          logger_.Log(VZ_LEVEL_CRITICAL,
                      "getgrouplist failed: user %s is in %d groups, more than "
                      "%d",
                      name.c_str(), count, kMaxGroups);
        } else {
          logger_.Log(VZ_LEVEL_CRITICAL, "getgrouplist failed: %s",
                      std::strerror(errno));
        }
        return false;
      }
      if (setgroups(static_cast<size_t>(count), groups) != 0) {
        logger_.Log(VZ_LEVEL_CRITICAL, "setgroups failed: %s",
                    std::strerror(errno));
        return false;
      }
    }
    // The group first: changing it takes the privilege that the change of
    // user gives up unless the secure bit above took hold.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      logger_.Log(VZ_LEVEL_CRITICAL, "setuid/gid failed: %s",
                  std::strerror(errno));
      return false;
    }
  } else if (effectiveGid != realGid || savedGid != realGid) {
    // Started set-group-ID by the parent's own user: keep the real group.
    if (setresgid(realGid, realGid, realGid) != 0) {
      logger_.Log(VZ_LEVEL_CRITICAL, "setuid/gid failed: %s",
                  std::strerror(errno));
      return false;
    }
  }
  if (parentUid != 0) SetCapabilities(logger_, kStartupCapabilities);

  if (pipeFd == -1) return true;
  return channel_.TakeOver(pipeFd);
}

}  // namespace vz
