// The kit's C interface, <vuzozor/testkit.h>: the only symbols the library
// exports (exports.map).
#include <vuzozor/testkit.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "testkit/plugin_harness.h"

// The handle a C caller holds. It wraps one pointer, so the C++ class stays out of the C
// interface; vzh_new makes the pair and vzh_free takes it apart.
struct vzh_harness {
  vz::PluginHarness* harness;
};

// The C linkage keeps the names unmangled, and the attribute keeps the symbols visible even in a
// build that hides symbols by default.
#define VZH_API extern "C" __attribute__((visibility("default")))

namespace {

// Fixes the end of a wait once, as a point in time, so that a wait woken many times does not grow
// longer. A timeout of 0 or less becomes the harness's own. `h` must not be null: the callers
// check it first.
std::chrono::steady_clock::time_point Deadline(const vzh_harness* h,
                                               int timeoutMs) {
  return std::chrono::steady_clock::now() + h->harness->Timeout(timeoutMs);
}

}  // namespace

// Null options count as a zeroed struct, which gives the default timeout of 10000 ms, printed log
// lines and a supervisor. Null comes back when New has refused, and New has then said why on
// stderr.
VZH_API vzh_harness* vzh_new(const vzh_options* options) {
  const vzh_options defaults{};
  vz::PluginHarness* harness =
      vz::PluginHarness::New(options != nullptr ? *options : defaults);
  if (harness == nullptr) return nullptr;
  return new vzh_harness{harness};
}

// The handle goes even when Free has to leave the harness running, so `h` is dead after this call
// in both cases.
VZH_API void vzh_free(vzh_harness* h) {
  if (h == nullptr) return;
  vz::PluginHarness::Free(h->harness);
  delete h;
}

VZH_API int vzh_add_plugin(vzh_harness* h, const char* plugin) {
  if (h == nullptr || plugin == nullptr) return VZH_ERROR;
  return h->harness->AddPlugin(plugin, false) ? 0 : VZH_ERROR;
}

VZH_API int vzh_add_protected_plugin(vzh_harness* h, const char* plugin) {
  if (h == nullptr || plugin == nullptr) return VZH_ERROR;
  return h->harness->AddPlugin(plugin, true) ? 0 : VZH_ERROR;
}

// Success is the number of plugins the host accepted, not a plain 0.
VZH_API int vzh_start(vzh_harness* h) {
  return h != nullptr ? h->harness->Start() : VZH_ERROR;
}

VZH_API int32_t vzh_push_event(vzh_harness* h, const vzh_event* event) {
  if (h == nullptr || event == nullptr) return VZ_RESULT_REFUSED;
  return h->harness->PushEvent(*event);
}

// The words that are not parameters (stream, level, admit) stay 0. A null handle is caught by
// vzh_push_event.
VZH_API int32_t vzh_push(vzh_harness* h, uint32_t kinds, uint32_t class_,
                         const void* data, uint32_t length) {
  vzh_event event{};
  event.source = VZH_TEST_SOURCE;
  event.kinds = kinds;
  event.class_ = class_;
  event.data = data;
  event.length = length;
  return vzh_push_event(h, &event);
}

VZH_API int32_t vzh_push_document(vzh_harness* h, uint32_t kinds,
                                  const char* text) {
  if (h == nullptr || text == nullptr) return VZ_RESULT_REFUSED;
  return h->harness->PushDocument(kinds, text);
}

VZH_API int32_t vzh_push_config(vzh_harness* h, const char* text) {
  return vzh_push_document(h, VZ_KIND_CONFIG, text);
}

// A null `packet` is left to PushPacket, which refuses it before reading.
VZH_API int vzh_push_raw_packet(vzh_harness* h, const void* packet,
                                uint32_t length) {
  if (h == nullptr) return VZH_ERROR;
  return h->harness->PushPacket(static_cast<const uint8_t*>(packet), length);
}

// Puts the 16-byte header in front of the payload: total length, target, type and 0, in the
// machine's byte order. A payload of 4 bytes gives a length word of 20. A null payload is fine
// when `length` is 0.
VZH_API int vzh_push_packet(vzh_harness* h, uint32_t type, uint32_t target,
                            const void* payload, uint32_t length) {
  if (h == nullptr || (payload == nullptr && length != 0)) return VZH_ERROR;
  // Keeps 16 + length within 32 bits: a length of 0xFFFFFFFF would otherwise wrap round to 15.
  if (length > UINT32_MAX - 16) length = UINT32_MAX - 16;  // refused below
  std::string packet(16, '\0');
  const uint32_t header[4] = {16 + length, target, type, 0};
  std::memcpy(packet.data(), header, sizeof header);
  // A longer payload is not copied, so the string then holds the header alone while the length
  // passed on is the full one. That relies on PushPacket comparing the length with
  // kMaxPacketLength before it reads; the two limits have to be changed together.
  if (length <= 65536) {
    packet.append(static_cast<const char*>(payload), length);
  }
  return h->harness->PushPacket(reinterpret_cast<const uint8_t*>(packet.data()),
                                16 + length);
}

// A null match is a zeroed one, which fits any capture. The capture returned belongs to the
// harness and stays readable until vzh_free.
VZH_API const vzh_capture* vzh_expect(vzh_harness* h, const vzh_match* match,
                                      int timeout_ms) {
  if (h == nullptr) return nullptr;
  const vzh_match any{};
  return h->harness->captures().Expect(match != nullptr ? *match : any,
                                       Deadline(h, timeout_ms));
}

// With a null `text` the next log line of any content will do, since CaptureMatches skips null
// fields.
VZH_API const vzh_capture* vzh_expect_log(vzh_harness* h, const char* text,
                                          int timeout_ms) {
  vzh_match match{};
  match.what = VZH_LOG;
  match.text = text;
  return vzh_expect(h, &match, timeout_ms);
}

VZH_API const vzh_capture* vzh_expect_post(vzh_harness* h, uint32_t kinds,
                                           const char* text, int timeout_ms) {
  vzh_match match{};
  match.what = VZH_POST;
  match.kinds = kinds;
  match.text = text;
  return vzh_expect(h, &match, timeout_ms);
}

VZH_API const vzh_capture* vzh_expect_send(vzh_harness* h, const char* text,
                                           int timeout_ms) {
  vzh_match match{};
  match.what = VZH_SEND;
  match.text = text;
  return vzh_expect(h, &match, timeout_ms);
}

// A null handle gives 0, the same as a capture that should not have come, so a test that checks
// the result fails. A result of 1 takes the whole timeout.
VZH_API int vzh_expect_none(vzh_harness* h, const vzh_match* match,
                            int timeout_ms) {
  if (h == nullptr) return 0;
  const vzh_match any{};
  return h->harness->captures().ExpectNone(match != nullptr ? *match : any,
                                           Deadline(h, timeout_ms))
             ? 1
             : 0;
}

// Calls still in the core are counted too, so vzh_capture_at can give null for an index below this
// count.
VZH_API size_t vzh_capture_count(vzh_harness* h) {
  return h != nullptr ? h->harness->captures().size() : 0;
}

VZH_API const vzh_capture* vzh_capture_at(vzh_harness* h, size_t index) {
  return h != nullptr ? h->harness->captures().At(index) : nullptr;
}

// A second close returns the result of the first.
VZH_API int vzh_close(vzh_harness* h, int timeout_ms) {
  if (h == nullptr) return VZH_ERROR;
  return h->harness->Close(h->harness->Timeout(timeout_ms));
}

VZH_API size_t vzh_problem_count(vzh_harness* h) {
  return h != nullptr ? h->harness->problems().size() : 0;
}

VZH_API const char* vzh_problem_at(vzh_harness* h, size_t index) {
  return h != nullptr ? h->harness->problems().At(index) : nullptr;
}

VZH_API int vzh_expect_problem(vzh_harness* h, const char* text,
                               int timeout_ms) {
  if (h == nullptr || text == nullptr) return 0;
  return h->harness->problems().Expect(text, Deadline(h, timeout_ms)) ? 1 : 0;
}

// A `count` of 0 answers every matching call until the injections are cleared. A null match fits
// every kind of call that can be answered.
VZH_API int vzh_inject_result(vzh_harness* h, const vzh_match* match,
                              int32_t result, uint32_t count) {
  if (h == nullptr) return VZH_ERROR;
  const vzh_match any{};
  return h->harness->injections().Add(match != nullptr ? *match : any, result,
                                      count)
             ? 0
             : VZH_ERROR;
}

VZH_API void vzh_clear_injections(vzh_harness* h) {
  if (h != nullptr) h->harness->injections().Clear();
}
