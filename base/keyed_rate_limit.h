// At most one line per interval for each of a bounded set of keys (plugin
// file names), with the count since the key's line before: one plugin that
// fails on every call does not hide another's first failure.
#ifndef VZ_BASE_KEYED_RATE_LIMIT_H_
#define VZ_BASE_KEYED_RATE_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time_units.h"

namespace vz {

// Thread-safe; the lock is held only while the map is read or changed.
class KeyedRateLimit {
 public:
  // Keys beyond this share one count, as if they were one key.
  static constexpr std::size_t kMaxKeys = 256;

  explicit KeyedRateLimit(int64_t intervalNs) : intervalNs_(intervalNs) {}

  // Counts one event of `key` at `now`. True when its line is due: `count`
  // is then the number of its events since its last line, this one
  // included. The first event of a key is always reported.
  bool Count(const char* key, uint64_t& count, int64_t now = SteadyNowNs())
      EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    State* state = &shared_;
    try {
      auto found = states_.find(key);
      if (found != states_.end()) {
        state = &found->second;
      } else if (states_.size() < kMaxKeys) {
        state = &states_[key];
      }
    } catch (const std::bad_alloc&) {
      // Counted with the keys beyond the limit.
    }
    ++state->pending;
    if (now < state->nextLineAt) return false;
    state->nextLineAt = now + intervalNs_;
    count = state->pending;
    state->pending = 0;
    return true;
  }

 private:
  struct State {
    uint64_t pending = 0;
    int64_t nextLineAt = 0;
  };

  const int64_t intervalNs_;
  Mutex mutex_;
  std::map<std::string, State, std::less<>> states_ GUARDED_BY(mutex_);
  State shared_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_BASE_KEYED_RATE_LIMIT_H_
