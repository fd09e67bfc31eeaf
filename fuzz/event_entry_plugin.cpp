// The plugin the event-entry fuzzer hosts twice: it checks the bytes of
// every delivery, keeps and gives back blocks as the event asks, answers
// packets, and, as a carrier of a direct request, posts on its stream. What
// it got is recorded in its State for the fuzzer to compare with what was
// posted.
#include "event_entry_plugin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

vzfuzz::State state;

void ResetIn(_EventParmsIn& in, _EventParmsOut& out) {
  std::memset(&in, 0, sizeof in);
  std::memset(&out, 0, sizeof out);
  in.size = sizeof in;
  in.version = 1;
  out.size = sizeof out;
  out.version = 1;
  in.source = state.pluginId;
}

int32_t Call(_EventParmsIn& in) {
  _EventParmsOut out{};
  out.size = sizeof out;
  out.version = 1;
  out.result = 77;
  state.entry(&in, &out);
  return out.result;
}

int32_t Release(void* block) {
  _EventParmsIn in;
  _EventParmsOut out;
  ResetIn(in, out);
  in.kinds = VZ_KINDS_RELEASE;
  in.data = block;
  return Call(in);
}

int32_t Send(const void* bytes, uint32_t length) {
  _EventParmsIn in;
  _EventParmsOut out;
  ResetIn(in, out);
  in.kinds = VZ_KINDS_SEND;
  if (length != 0) {
    in.data = std::malloc(length);
    if (in.data == nullptr) return VZ_RESULT_NO_MEMORY;
    std::memcpy(in.data, bytes, length);
    in.length = length;
  }
  return Call(in);
}

void Keep(void* block, uint64_t seq) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.kept.push_back({block, seq});
}

void Corrupt() {
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.corrupt;
}

// A carrier's posts on the request's stream; each waits while the one
// before is held.
void CarrierPosts(const _ReadParmsIn& request, uint8_t orders) {
  if ((orders & vzfuzz::kCarrierCancel) != 0) {
    _EventParmsIn in;
    _EventParmsOut out;
    ResetIn(in, out);
    in.source = 0;
    in.kinds = VZ_KINDS_CANCEL;
    in.stream = request.stream;
    Call(in);
  }
  const int posts = orders & vzfuzz::kCarrierPosts;
  for (int i = 0; i < posts; ++i) {
    _EventParmsIn in;
    _EventParmsOut out;
    ResetIn(in, out);
    const uint64_t seq = state.nextSeq->fetch_add(1);
    std::memcpy(in.reserved32, &seq, sizeof seq);
    in.reserved44[0] =
        static_cast<uint8_t>((orders >> vzfuzz::kCarrierKeepShift) & 3);
    in.kinds = VZ_KIND_USER_002 | VZ_KIND_USER_008;
    in.class_ = 0x00000001u;
    in.stream = request.stream;
    uint8_t bytes[5];
    for (uint32_t at = 0; at < sizeof bytes; ++at) {
      bytes[at] = vzfuzz::PatternByte(seq, at);
    }
    in.data = bytes;
    in.length = 1 + static_cast<uint32_t>(i) * 2;
    const int32_t result = Call(in);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.posted.push_back({seq, in.kinds, in.class_, result});
  }
}

}  // namespace

VZ_EXPORT vzfuzz::State* vzfuzz_state() { return &state; }

VZ_EXPORT int32_t Load(void* inBlock, void* outBlock) {
  auto* in = static_cast<_LoadParmsIn*>(inBlock);
  auto* out = static_cast<_LoadParmsOut*>(outBlock);
  state.entry = in->eventEntry;
  out->pluginId = state.pluginId;
  std::memcpy(out->subscriptionMasks, vzfuzz::kMasks[state.index],
              sizeof out->subscriptionMasks);
  out->wantsEvents = 1;
  out->wantsReader = state.wantsReader ? 1 : 0;
  return 0;
}

VZ_EXPORT int32_t Unload(void*, void*) { return 0; }
VZ_EXPORT int32_t Open(void*, void*) { return 0; }
VZ_EXPORT int32_t Close(void*, void*) { return 0; }

VZ_EXPORT int32_t Write(void* inBlock, void* outBlock) {
  auto* in = static_cast<_WriteParmsIn*>(inBlock);
  auto* out = static_cast<_WriteParmsOut*>(outBlock);
  const uint64_t seq = vzfuzz::SeqOf(in->reserved40);
  if (seq == 0) return 0;  // the core's own lines
  const bool logLine =
      (in->kinds & VZ_KIND_LOG) != 0 && (in->class_ & VZ_CLASS_LOG) != 0;
  if ((in->data == nullptr) != (in->length == 0) ||
      (in->data != nullptr &&
       !vzfuzz::BytesIntact(static_cast<const uint8_t*>(in->data), in->length,
                            seq, logLine))) {
    Corrupt();
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.written.push_back(seq);
  }
  const uint8_t bit = static_cast<uint8_t>(1u << state.index);
  const bool keep = (in->reserved52[0] & bit) != 0;
  out->keep = keep ? 1 : 0;
  if (in->data == nullptr) return 0;
  if ((in->reserved52[1] & bit) != 0) {
    // Given back before the Write returns: not held, whatever `keep` says.
    if (Release(in->data) != VZ_RESULT_DONE) Corrupt();
  } else if (keep) {
    Keep(in->data, seq);
  }
  return 0;
}

VZ_EXPORT int32_t Read(void* inBlock, void*) {
  auto* in = static_cast<_ReadParmsIn*>(inBlock);
  if (in->data == nullptr && in->length == 0 && in->stream == 0) {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.blankReads;  // the reader thread, or a request without anything
    return 0;
  }
  if ((in->data == nullptr) != (in->length == 0)) Corrupt();
  if (in->length < vzfuzz::kLabelledRequest) {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.unlabelledReads;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(in->data);
  uint64_t seq;
  std::memcpy(&seq, bytes, sizeof seq);
  const uint8_t orders = bytes[8];
  for (uint32_t at = vzfuzz::kLabelledRequest; at < in->length; ++at) {
    if (bytes[at] != vzfuzz::PatternByte(seq, at)) {
      Corrupt();
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.requests.push_back(seq);
  }
  CarrierPosts(*in, orders);
  // A plugin's mistake the checking mode must catch: the copy is the
  // core's, which frees it after this Read.
  if ((orders & vzfuzz::kCarrierReleaseCopy) != 0 && state.checking) {
    if (Release(in->data) != VZ_RESULT_DONE) Corrupt();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.copiesReleased;
  }
  return 0;
}

VZ_EXPORT int32_t IOCTL(void* inBlock, void* outBlock) {
  auto* in = static_cast<_IoctlParmsIn*>(inBlock);
  auto* out = static_cast<_IoctlParmsOut*>(outBlock);
  const auto* bytes = static_cast<const uint8_t*>(in->data);
  if (in->code == VZ_IOCTL_PACKET) {
    const int32_t result = Send(in->data, in->length);
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.packets;
    state.sendResults.push_back(result);
    return 0;
  }
  if (in->code != VZ_IOCTL_CONFIG || in->length < 11 || bytes[0] != 'F' ||
      bytes[1] != 'Z') {
    return 0;  // the core's own documents
  }
  // "FZ", eight bytes of the number, the keep bits, then the pattern.
  uint64_t seq;
  std::memcpy(&seq, bytes + 2, sizeof seq);
  if (!vzfuzz::BytesIntact(bytes + 11, in->length - 11, seq, false)) Corrupt();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.configs.push_back(seq);
  }
  if ((bytes[10] & (1u << state.index)) != 0) {
    out->keep = 1;
    Keep(in->data, seq);
  }
  return 0;
}
