// What a crash report calls the calling thread, and the alternate signal
// stack on which a report runs when the thread's own stack has overflowed.
//
// Every thread the core starts, and every plugin thread it starts, takes a
// label where it starts (ScopedThreadLabel). A thread without one (a thread
// of a plugin's own) is "unnamed" in a report.
#ifndef VZ_BASE_THREAD_LABEL_H_
#define VZ_BASE_THREAD_LABEL_H_

#include <cstddef>

namespace vz {

namespace thread_label_internal {

// The calling thread's label; written only by that thread, read by its
// signal handler.
inline thread_local const char* label = nullptr;

}  // namespace thread_label_internal

class ScopedThreadLabel {
 public:
  // A report's own frames need little; the rest is room for backtrace's
  // unwinder, which runs on this stack too.
  static constexpr std::size_t kSignalStackBytes = 64 * 1024;

  // `label` is a static text ("I/O thread"). The first label of a thread
  // also gives it an alternate signal stack, unless it has one (a
  // sanitizer's runtime gives each thread its own), which goes when that
  // label does. A label taken inside another one changes the name only.
  explicit ScopedThreadLabel(const char* label);
  ~ScopedThreadLabel();
  ScopedThreadLabel(const ScopedThreadLabel&) = delete;
  ScopedThreadLabel& operator=(const ScopedThreadLabel&) = delete;

 private:
  const char* const outer_;
  void* stack_ = nullptr;  // ours to unmap
};

// The calling thread's label, or null. Async-signal-safe.
inline const char* CurrentThreadLabel() { return thread_label_internal::label; }

}  // namespace vz

#endif  // VZ_BASE_THREAD_LABEL_H_
