// The parameter blocks of each call into a plugin, filled the one way
// plugins expect: every byte zero but the words the call defines.
#ifndef VZ_ABI_CALL_BLOCKS_H_
#define VZ_ABI_CALL_BLOCKS_H_

#include <vuzozor/plugin_api.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vz {

// Zeroes `block` (padding included) and writes its size and version words.
template <typename Block>
void ResetBlock(Block& block, uint32_t version = 1) {
  std::memset(&block, 0, sizeof block);
  block.size = sizeof block;
  block.version = version;
}

inline void FillLoadBlocks(_LoadParmsIn& in, _LoadParmsOut& out,
                           void* coreHandle, PluginEventEntry entry) {
  ResetBlock(in, 3);
  in.coreHandle = coreHandle;
  in.eventEntry = entry;
  ResetBlock(out);
}

// An IOCTL with `code` that carries no data (descriptor 8/1).
inline void FillIoctlBlocks(_IoctlParmsIn& in, _IoctlParmsOut& out,
                            uint32_t code) {
  ResetBlock(in);
  in.code = code;
  in.descriptorSize = 8;
  in.descriptorVersion = 1;
  ResetBlock(out);
  out.code = code;
  out.descriptorSize = 8;
  out.descriptorVersion = 1;
}

// An IOCTL with `code` that carries data (descriptor 16/1), even if null.
inline void FillIoctlBlocks(_IoctlParmsIn& in, _IoctlParmsOut& out,
                            uint32_t code, void* data, uint32_t length) {
  FillIoctlBlocks(in, out, code);
  in.descriptorSize = 16;
  in.length = length;
  in.data = data;
}

// A Read: the reader thread's carries nothing; a carrier's, a request.
inline void FillReadBlocks(_ReadParmsIn& in, _ReadParmsOut& out,
                           void* data = nullptr, uint32_t length = 0,
                           uint32_t stream = 0) {
  ResetBlock(in);
  in.flag = 1;
  in.length = length;
  in.data = data;
  in.stream = stream;
  ResetBlock(out);
}

// An event block from `source`, as the core posts it to itself: every word
// zero but the ones given. `data` is only read.
inline void FillEventBlocks(_EventParmsIn& in, _EventParmsOut& out,
                            uint32_t source, uint32_t kinds,
                            uint32_t eventClass, const void* data,
                            uint32_t length) {
  ResetBlock(in);
  in.length = length;
  in.data = const_cast<void*>(data);
  in.source = source;
  in.kinds = kinds;
  in.class_ = eventClass;
  ResetBlock(out);
}

// A Write that delivers a queued event `record`, its trailing words included.
inline void FillWriteBlocks(_WriteParmsIn& in, _WriteParmsOut& out,
                            const _EventParmsIn& record) {
  ResetBlock(in);
  in.length = record.length;
  in.data = record.data;
  in.source = record.source;
  in.stream = record.stream;
  in.kinds = record.kinds;
  in.class_ = record.class_;
  std::memcpy(in.reserved40, record.reserved32,
              sizeof record - offsetof(_EventParmsIn, reserved32));
  ResetBlock(out);
}

}  // namespace vz

#endif  // VZ_ABI_CALL_BLOCKS_H_
