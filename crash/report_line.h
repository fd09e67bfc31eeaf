// One line of a crash report, built without allocating, locking or stdio:
// everything here is async-signal-safe.
#ifndef VZ_CRASH_REPORT_LINE_H_
#define VZ_CRASH_REPORT_LINE_H_

#include <cstddef>
#include <cstdint>

namespace vz {

class ReportLine {
 public:
  // Room for a signal line with two plugin names and a symbol; a longer
  // text is cut.
  static constexpr std::size_t kCapacity = 1024;

  // Bytes below 0x20, 0x7f and above go in as '?': names come from files
  // and plugins, and must not drive a terminal.
  ReportLine& Add(const char* text);
  // As it is: for the report's own control sequences.
  ReportLine& Raw(const char* text);
  ReportLine& Hex(uintptr_t value);
  ReportLine& Decimal(uint64_t value);
  // At least `digits` digits, zero-padded.
  ReportLine& Decimal(uint64_t value, int digits);

  const char* data() const { return text_; }
  std::size_t size() const { return length_; }
  void Clear() { length_ = 0; }

 private:
  char text_[kCapacity];
  std::size_t length_ = 0;
};

// "SIGSEGV", or null for a signal the report does not name.
const char* SignalName(int signal);
// "SEGV_MAPERR", "SI_USER", ..., or null for a code without a name.
const char* SignalCodeName(int signal, int code);

}  // namespace vz

#endif  // VZ_CRASH_REPORT_LINE_H_
