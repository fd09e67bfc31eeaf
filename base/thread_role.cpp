/*
 * Defines the process's two thread roles and the abort ThreadRole::Acquire ends in when its
 * exchange finds an owner.
 */
#include "base/thread_role.h"

#include <cstdio>
#include <cstdlib>

namespace vz {

ThreadRole mainThreadRole("main thread");
ThreadRole ioThreadRole("I/O thread");

void ThreadRole::TakenTwice(const char* name) {
  std::fprintf(stderr, "the %s role was taken while a thread held it\n", name);
  std::abort();
}

}  // namespace vz
