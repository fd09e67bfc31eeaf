#include "base/thread_label.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>

namespace vz {

ScopedThreadLabel::ScopedThreadLabel(const char* label)
    : outer_(thread_label_internal::label) {
  thread_label_internal::label = label;
  // The handler reads the label from this thread: the compiler must not
  // move the store past a fault that follows.
  std::atomic_signal_fence(std::memory_order_release);
  if (outer_ != nullptr) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 &&
      (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  void* memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;  // a fault then reports on its own stack
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kSignalStackBytes);
    return;
  }
  stack_ = memory;
}

ScopedThreadLabel::~ScopedThreadLabel() {
  if (stack_ != nullptr) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack_, kSignalStackBytes);
  }
  thread_label_internal::label = outer_;
  std::atomic_signal_fence(std::memory_order_release);
}

}  // namespace vz
