// Answers the test makes the core give to plugin calls in place of its own.
#ifndef VZ_TESTKIT_INJECTIONS_H_
#define VZ_TESTKIT_INJECTIONS_H_

#include <vuzozor/testkit.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

// Thread-safe: the test adds while plugin threads call. Answers are tried
// in the order added; the first that matches a call answers it.
class Injections {
 public:
  static constexpr std::size_t kMaxPending = 64;
  // The kinds of call an answer may replace: those whose result the core
  // chooses. Log lines and releases always reach the core.
  static constexpr uint32_t kAnswerable =
      VZH_POST | VZH_SEND | VZH_REQUEST | VZH_CANCEL;

  // Answers the next `count` calls that match `match` (every one when 0)
  // with `result`. False, said on stderr, for a result the core never
  // gives in place of a call, a `what` outside kAnswerable, or more than
  // kMaxPending answers pending.
  bool Add(const vzh_match& match, int32_t result, uint32_t count)
      EXCLUDES(mutex_);
  void Clear() EXCLUDES(mutex_);
  // The result to give `call` (its plugin, words and bytes set) in place of
  // the core's, using up one of its answer's count; false when the core
  // answers it.
  bool Take(const vzh_capture& call, int32_t& result) EXCLUDES(mutex_);

 private:
  struct Answer {
    vzh_match match;  // without its strings: the copies below
    std::optional<std::string> plugin;
    std::optional<std::string> text;
    int32_t result;
    uint32_t left;  // 0: no end
    bool endless;
  };

  Mutex mutex_;
  std::vector<Answer> answers_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_TESTKIT_INJECTIONS_H_
