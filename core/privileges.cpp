// SetCapabilities: the capability sets of the core's threads.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/capabilities.h"
#include "log/logger.h"

namespace vz {

void SetCapabilities(Logger& logger, uint32_t mask) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  data[0].effective = mask;
  data[0].permitted = mask;
  if (syscall(SYS_capset, &header, data) != 0) {
    logger.Log(VZ_LEVEL_WARNING, "capset failed: %s", std::strerror(errno));
  }
}

}  // namespace vz
