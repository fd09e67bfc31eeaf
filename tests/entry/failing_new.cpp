/*
 * Replaces the global operator new and delete with malloc and free, so a test can make one
 * allocation fail. Both throwing and nothrow new end in Allocate, which checks a per-thread
 * threshold. Arming, allocating and asking must therefore happen on one thread.
 */
#include "tests/entry/failing_new.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kDisarmed = SIZE_MAX;
thread_local std::size_t failFrom = kDisarmed;

void* Allocate(std::size_t bytes) {
  // After FailNextNew(100), 99 bytes pass and 100 throw.
  if (bytes >= failFrom) {
    // Disarmed before the throw, so allocations made while handling it succeed.
    failFrom = kDisarmed;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion.
  void* block = std::malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace vz::vztest {

void FailNextNew(std::size_t bytes) { failFrom = bytes; }
bool NewFailed() { return failFrom == kDisarmed; }

}  // namespace vz::vztest

// Every form that a sanitizer runtime would otherwise pair with its own
// delete goes through malloc and free here.
void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return Allocate(bytes);
  } catch (const std::bad_alloc&) {
    // An armed failure arrives here as null and is used up too.
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return operator new(bytes, std::nothrow);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
