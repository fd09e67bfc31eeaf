#include "abi/entry_point_call.h"

#include <cstdio>

namespace vz {

void entry_point_call_internal::Threw(EntryPointCall& call, const char* what) {
  call.rc = -1;
  call.threw = true;
  std::snprintf(call.what, sizeof call.what, "%s",
                what != nullptr ? what : "not a std::exception");
}

}  // namespace vz
