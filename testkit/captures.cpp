/*
 * Keeps a record of each plugin call and log line in the order they began, and lets the test wait
 * for those that match. A record is made in two steps: Begin fixes its place and copies its bytes,
 * then Complete stores the result and wakes the waiters. Expect and ExpectNone scan from next_ and
 * stop at an unfinished record, so a later call that ends sooner cannot overtake it. mutex_ guards
 * the list and the position, while the records themselves sit on the heap and are not removed, so
 * pointers to them outlast the lock.
 */
#include "testkit/captures.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace vz {

namespace {

// Expects a single bit; two bits together fall through to "capture".
const char* WhatName(uint32_t what) {
  switch (what) {
    case VZH_LOG:
      return "log";
    case VZH_POST:
      return "post";
    case VZH_SEND:
      return "send";
    case VZH_RELEASE:
      return "release";
    case VZH_REQUEST:
      return "request";
    case VZH_CANCEL:
      return "cancel";
    default:
      return "capture";
  }
}

// At most `limit` bytes of `bytes`, unprintable ones as '.'.
std::string Printable(std::string_view bytes, std::size_t limit = 60) {
  std::string text;
  for (char c : bytes.substr(0, limit)) {
    // Bytes from 0x80 up become '.' whether char is signed or not: as negative numbers they fail
    // the first test, as large ones the second.
    text += (c >= 0x20 && c < 0x7f) ? c : '.';
  }
  // 61 bytes give 60 characters and the dots; 60 bytes are shown whole.
  if (bytes.size() > limit) text += "...";
  return text;
}

}  // namespace

// A field of `match` that is 0 or null is not compared, so a zeroed match fits everything. It also
// means that source 0 cannot be asked for by itself.
bool CaptureMatches(const vzh_capture& capture, const vzh_match& match) {
  // One shared bit is enough: VZH_POST | VZH_SEND takes either kind of call.
  if (match.what != 0 && (capture.what & match.what) == 0) return false;
  if (match.plugin != nullptr && std::strcmp(capture.plugin, match.plugin) != 0)
    return false;
  if (match.source != 0 && capture.source != match.source) return false;
  // Here all the bits asked for must be there: 0x3 fits a capture with 0x7 but not one with 0x1.
  if (match.kinds != 0 && (capture.kinds & match.kinds) != match.kinds)
    return false;
  if (match.class_ != 0 && capture.class_ != match.class_) return false;
  if (match.stream != 0 && capture.stream != match.stream) return false;
  if (match.min_level != 0 && capture.level < match.min_level) return false;
  // The search covers `length` bytes, so text behind a NUL in the data is found as well. An empty
  // text is found in any data.
  if (match.text != nullptr) {
    const std::string_view bytes(reinterpret_cast<const char*>(capture.data),
                                 capture.length);
    if (bytes.find(match.text) == std::string_view::npos) return false;
  }
  return true;
}

std::string DescribeMatch(const vzh_match& match) {
  std::string text;
  char word[64];
  auto add = [&text](const std::string& part) {
    text += text.empty() ? "" : ", ";
    text += part;
  };
  // Goes through the kinds one bit at a time, which needs each to be a single bit, with VZH_LOG
  // the lowest and VZH_CANCEL the highest.
  for (uint32_t bit = VZH_LOG; bit <= VZH_CANCEL; bit <<= 1) {
    if ((match.what & bit) != 0) add(WhatName(bit));
  }
  if (match.plugin != nullptr) add(std::string("from ") + match.plugin);
  if (match.source != 0) {
    std::snprintf(word, sizeof word, "source 0x%08" PRIX32, match.source);
    add(word);
  }
  if (match.kinds != 0) {
    std::snprintf(word, sizeof word, "kinds 0x%03" PRIX32, match.kinds);
    add(word);
  }
  if (match.class_ != 0) {
    std::snprintf(word, sizeof word, "class 0x%08" PRIX32, match.class_);
    add(word);
  }
  if (match.stream != 0) {
    std::snprintf(word, sizeof word, "stream %" PRIu32, match.stream);
    add(word);
  }
  if (match.min_level != 0) {
    std::snprintf(word, sizeof word, "level %" PRId32 " or more",
                  match.min_level);
    add(word);
  }
  if (match.text != nullptr) add(std::string("text \"") + match.text + "\"");
  return "{" + (text.empty() ? std::string("anything") : text) + "}";
}

// The bytes are copied before the lock is taken, so a large block does not hold up other threads.
// Nobody is signalled, as an unfinished record cannot end a wait.
std::size_t Captures::Begin(vzh_capture capture, std::string plugin,
                            const void* data, uint32_t length) {
  auto record = std::make_unique<Record>();
  record->plugin = std::move(plugin);
  if (data != nullptr && length != 0) {
    record->bytes.assign(static_cast<const char*>(data), length);
  }
  record->view = capture;
  // The view must point at the record's own strings, because the caller's may be gone when the
  // test reads it. The record stays at one address while the deque grows, which keeps these
  // pointers good.
  record->view.plugin = record->plugin.c_str();
  record->view.data = reinterpret_cast<const uint8_t*>(record->bytes.c_str());
  record->view.text = record->bytes.c_str();
  // Taken from the copy, so null data with a length of 5 is recorded as length 0.
  record->view.length = static_cast<uint32_t>(record->bytes.size());
  MutexLock lock(&mutex_);
  // Set under the same lock as the push, so that the index equals the position in the list.
  record->view.index = static_cast<uint32_t>(records_.size());
  records_.push_back(std::move(record));
  return records_.size() - 1;
}

// After this the record does not change, which lets the test read it without the lock. The signal
// comes after the lock is released, so a woken waiter can take it at once.
void Captures::Complete(std::size_t index, int32_t result) {
  {
    MutexLock lock(&mutex_);
    records_[index]->view.result = result;
    records_[index]->complete = true;
  }
  changed_.SignalAll();
}

void Captures::Add(vzh_capture capture, std::string plugin, const void* data,
                   uint32_t length) {
  Complete(Begin(capture, std::move(plugin), data, length), capture.result);
}

// With record 0 not matching, 1 unfinished and 2 matching, a scan from 0 gives 3, the list's size,
// for "not yet"; with `skipIncomplete` it gives 2.
std::size_t Captures::FindFrom(std::size_t from, const vzh_match& match,
                               bool skipIncomplete) const {
  for (std::size_t i = from; i < records_.size(); ++i) {
    if (!records_[i]->complete) {
      if (skipIncomplete) continue;
      return records_.size();
    }
    if (CaptureMatches(records_[i]->view, match)) return i;
  }
  return records_.size();
}

std::string Captures::DescribeFrom(std::size_t from) const {
  std::string text;
  char line[160];
  for (std::size_t i = from; i < records_.size(); ++i) {
    const vzh_capture& c = records_[i]->view;
    // snprintf cuts the line at 159 characters, so a long plugin name cannot overrun the buffer.
    std::snprintf(
        line, sizeof line,
        "  #%" PRIu32 " %s from %s kinds 0x%03" PRIX32 " class 0x%08" PRIX32
        " level %" PRId32 " result %" PRId32 "%s: ",
        c.index, WhatName(c.what), c.plugin, c.kinds, c.class_, c.level,
        c.result, records_[i]->complete ? "" : " (in progress)");
    text += line;
    text += Printable(records_[i]->bytes) + "\n";
  }
  return text.empty() ? "  nothing\n" : text;
}

const vzh_capture* Captures::Expect(
    const vzh_match& match, std::chrono::steady_clock::time_point deadline) {
  std::string missed;
  {
    MutexLock lock(&mutex_);
    for (;;) {
      const std::size_t found = FindFrom(next_, match);
      if (found < records_.size()) {
        // The records passed over are used up too. With next_ at 2 and a match at 5 it becomes 6,
        // and records 2 to 4 can be reached only through At.
        next_ = found + 1;
        return &records_[found]->view;
      }
      // The wait ends only when the clock also says the deadline has passed; any other wake scans
      // again. The scan comes first, so a deadline already past still finds a record that is
      // there.
      if (!changed_.WaitUntil(&mutex_, deadline) &&
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    // The text is made under the lock but printed after it, so a slow stderr does not hold up
    // plugin threads.
    missed = DescribeFrom(next_);
  }
  std::fprintf(stderr,
               "vuzozor testkit: no capture matching %s came in time; after "
               "the last one expected came:\n%s",
               DescribeMatch(match).c_str(), missed.c_str());
  return nullptr;
}

// Fails as soon as a match is complete, but succeeds only at the deadline.
bool Captures::ExpectNone(const vzh_match& match,
                          std::chrono::steady_clock::time_point deadline) {
  const vzh_capture* found = nullptr;
  {
    MutexLock lock(&mutex_);
    for (;;) {
      const std::size_t at = FindFrom(next_, match);
      if (at < records_.size()) {
        found = &records_[at]->view;
        break;
      }
      if (!changed_.WaitUntil(&mutex_, deadline) &&
          std::chrono::steady_clock::now() >= deadline) {
        // A call still in the core at the deadline has not come yet.
        const std::size_t at = FindFrom(next_, match, true);
        // This last scan looks past unfinished calls, so a finished match that was waiting behind
        // one still counts as having come.
        if (at == records_.size()) return true;
        found = &records_[at]->view;
        break;
      }
    }
  }
  std::fprintf(stderr,
               "vuzozor testkit: capture #%" PRIu32
               " (%s from %s) matches %s, "
               "which should not have come\n",
               found->index, WhatName(found->what), found->plugin,
               DescribeMatch(match).c_str());
  return false;
}

std::size_t Captures::size() const {
  MutexLock lock(&mutex_);
  return records_.size();
}

const vzh_capture* Captures::At(std::size_t index) const {
  MutexLock lock(&mutex_);
  if (index >= records_.size() || !records_[index]->complete) return nullptr;
  return &records_[index]->view;
}

}  // namespace vz
