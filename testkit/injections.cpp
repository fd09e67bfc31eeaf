/*
 * Holds the answers a test wants given to plugin calls and hands them out as the calls arrive. Add
 * checks an answer and queues it with copies of its strings; Take, called for each recorded plugin
 * call, gives the first answer that matches by CaptureMatches and counts it down. Both work on
 * answers_ under mutex_, since the test and the plugin threads use it at once.
 */
#include "testkit/injections.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "testkit/captures.h"

namespace vz {

namespace {

bool IsCoreRefusal(int32_t result) {
  switch (result) {
    case VZ_RESULT_REFUSED:
    case VZ_RESULT_NO_MEMORY:
    case VZ_RESULT_NOT_ADMITTED:
    case VZ_RESULT_ADMISSION_EXPIRED:
    case VZ_RESULT_THROTTLED:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Injections::Add(const vzh_match& match, int32_t result, uint32_t count) {
  if (!IsCoreRefusal(result)) {
    std::fprintf(stderr,
                 "vuzozor testkit: result %" PRId32
                 " is not one the core answers a call with in place of "
                 "doing it (VZ_RESULT_REFUSED, _NO_MEMORY, _NOT_ADMITTED, "
                 "_ADMISSION_EXPIRED, _THROTTLED)\n",
                 result);
    return false;
  }
  // A `what` of 0 passes and stands for all the answerable kinds, since Take turns the others
  // away.
  if ((match.what & ~kAnswerable) != 0) {
    std::fprintf(stderr,
                 "vuzozor testkit: only posts, sends, direct requests and "
                 "cancels can be answered in place of the core; log lines "
                 "and releases always reach it\n");
    return false;
  }
  Answer answer{match, std::nullopt, std::nullopt, result, count, count == 0};
  // These pointers are the caller's and may not outlive the call, so the match keeps none of them.
  answer.match.plugin = nullptr;
  answer.match.text = nullptr;
  if (match.plugin != nullptr) answer.plugin = match.plugin;
  if (match.text != nullptr) answer.text = match.text;
  {
    MutexLock lock(&mutex_);
    if (answers_.size() < kMaxPending) {
      answers_.push_back(std::move(answer));
      return true;
    }
  }
  std::fprintf(stderr,
               "vuzozor testkit: %zu injected answers pending already; "
               "clear them first\n",
               kMaxPending);
  return false;
}

void Injections::Clear() {
  MutexLock lock(&mutex_);
  answers_.clear();
}

bool Injections::Take(const vzh_capture& call, int32_t& result) {
  if ((call.what & kAnswerable) == 0) return false;
  MutexLock lock(&mutex_);
  for (auto answer = answers_.begin(); answer != answers_.end(); ++answer) {
    // The string pointers are set afresh on a copy for each comparison, because the answers move
    // in memory when the vector grows or loses one.
    vzh_match match = answer->match;
    match.plugin = answer->plugin ? answer->plugin->c_str() : nullptr;
    match.text = answer->text ? answer->text->c_str() : nullptr;
    if (!CaptureMatches(call, match)) continue;
    result = answer->result;
    // A count of 2 goes to 1 and stays, then to 0 and is erased. An endless answer is not counted
    // down, as its 0 would wrap. Erasing spoils the iterator, so the loop must end here.
    if (!answer->endless && --answer->left == 0) answers_.erase(answer);
    return true;
  }
  return false;
}

}  // namespace vz
