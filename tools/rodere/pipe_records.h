// Records on rodere's end of the sequenced-packet socket pair.
#ifndef VZ_TOOLS_RODERE_PIPE_RECORDS_H_
#define VZ_TOOLS_RODERE_PIPE_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace rodere {

// Makes every record that arrives on `fd` from now on carry its sender's
// credentials, which is how ReceiveRecord tells an empty record from the end
// of the stream. Call before the peer sends.
bool MarkRecords(int fd);

// Sends one packet: the 16-byte header (length, target, type, 0), then
// `payload`. False, after printing why, when it did not go whole.
bool SendPacket(int fd, uint32_t type, uint32_t target,
                const std::string& payload);

enum class Sent {
  kSent,
  kFull,       // no room on the pipe now; nothing was sent
  kRefused,    // this packet cannot go (printed); later ones may
  kPipeEnded,  // no packet can go any more (printed)
};

// The same without waiting for room on the pipe.
Sent TrySendPacket(int fd, uint32_t type, uint32_t target,
                   const std::string& payload);

enum class Received {
  kRecord,   // `record` holds it, possibly empty
  kNothing,  // nothing queued now
  kEnd,      // the peer has closed its end, or reading failed (printed)
};

// Takes the next record off `fd` without waiting, whatever its size.
// recv() returns 0 both for an empty record and at the end of the stream;
// only a record carries credentials.
Received ReceiveRecord(int fd, std::vector<uint8_t>& record);

}  // namespace rodere

#endif  // VZ_TOOLS_RODERE_PIPE_RECORDS_H_
