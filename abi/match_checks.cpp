// Compile-time checks that the core's match rule is the SDK's: the plugin
// header's macros are what plugins subscribe with, abi/match.h is what the
// bus delivers by. A change to one that the other does not follow fails the
// build here. (plugin.h is C++ as well as C and is kept out of the core's
// headers, so the checks live in a file of their own.)
#include <vuzozor/plugin.h>
#include <vuzozor/plugin_api.h>

#include <cstdint>

#include "abi/match.h"

namespace vz {

// The SDK's macros and the core's functions are one formula. Both are built
// of masks and shifts only, so agreeing on each single class bit (and on 0)
// means agreeing on every class word; the named classes are checked too.
namespace match_checks {
constexpr bool FormulasAgree(uint32_t eventClass) {
  return DeliveryMatchValue(eventClass) == VZ_DELIVERY_MATCH(eventClass) &&
         DirectMatchValue(eventClass) == VZ_DIRECT_MATCH(eventClass);
}
constexpr bool FormulasAgreeOnEveryBit() {
  if (!FormulasAgree(0) || !FormulasAgree(0xFFFFFFFFu)) return false;
  for (int bit = 0; bit < 32; ++bit) {
    if (!FormulasAgree(uint32_t{1} << bit)) return false;
  }
  return true;
}
}  // namespace match_checks
static_assert(match_checks::FormulasAgreeOnEveryBit(),
              "DeliveryMatchValue/DirectMatchValue differ from plugin.h");
static_assert(match_checks::FormulasAgree(VZ_CLASS_LOG) &&
                  match_checks::FormulasAgree(VZ_CLASS_GATED) &&
                  match_checks::FormulasAgree(VZ_CLASS_LOG_EVENT) &&
                  match_checks::FormulasAgree(VZ_CLASS_DOCUMENT) &&
                  match_checks::FormulasAgree(VZ_CLASS_STATISTICS),
              "the core's classes match alike in the core and plugin.h");
static_assert(VZ_DELIVERY_MATCH(VZ_CLASS_STATISTICS) == 0x02000020u &&
                  VZ_DELIVERY_MATCH(VZ_CLASS_DOCUMENT) == 0x02000010u,
              "the match words plugin_api.h promises for the documents");
static_assert((DeliveryMatchValue(0xFFFFFFFFu) & ~VZ_SUBSCRIBE_ALL) == 0 &&
                  (DirectMatchValue(0xFFFFFFFFu) & ~VZ_SUBSCRIBE_ALL_DIRECT) ==
                      0,
              "VZ_SUBSCRIBE_ALL words hold every match value");

}  // namespace vz
