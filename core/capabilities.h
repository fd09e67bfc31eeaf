// The capability sets the core holds: from Init until the plugins are open,
// and from then on.
#ifndef VZ_CORE_CAPABILITIES_H_
#define VZ_CORE_CAPABILITIES_H_

#include <linux/capability.h>

#include <cstdint>

namespace vz {

class Logger;

// NET_ADMIN, NET_RAW, SYS_RAWIO: what loading and opening the plugins needs.
constexpr uint32_t kStartupCapabilities =
    (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW) | (1u << CAP_SYS_RAWIO);
// NET_ADMIN, NET_RAW: what the running plugins keep.
constexpr uint32_t kRunningCapabilities =
    (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);

static_assert(kStartupCapabilities == 0x23000);
static_assert(kRunningCapabilities == 0x3000);

// Sets the effective and permitted capabilities of the calling thread to
// `mask`; a failure is logged and the thread keeps what it had.
void SetCapabilities(Logger& logger, uint32_t mask);

}  // namespace vz

#endif  // VZ_CORE_CAPABILITIES_H_
