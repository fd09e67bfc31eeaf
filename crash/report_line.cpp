/*
 * Builds a report line in a fixed buffer and turns signal numbers and codes into names, without
 * allocating. Numbers are written backwards into a local array and then appended through Add, so
 * text beyond kCapacity is dropped silently.
 */
#include "crash/report_line.h"

#include <signal.h>

namespace vz {

ReportLine& ReportLine::Add(const char* text) {
  if (text == nullptr) return *this;
  for (; *text != '\0' && length_ < kCapacity; ++text) {
    // The cast keeps bytes from 0x80 up from being negative where char is signed. Each becomes its
    // own '?', as do control characters, so a newline in a name cannot split the line.
    const auto byte = static_cast<unsigned char>(*text);
    text_[length_++] = byte < 0x20 || byte >= 0x7f ? '?' : *text;
  }
  return *this;
}

// Copies bytes unchanged, control characters included; unlike Add, it needs a non-null text.
ReportLine& ReportLine::Raw(const char* text) {
  for (; *text != '\0' && length_ < kCapacity; ++text) text_[length_++] = *text;
  return *this;
}

ReportLine& ReportLine::Hex(uintptr_t value) {
  char digits[2 + 2 * sizeof value + 1];
  char* at = digits + sizeof digits - 1;
  *at = '\0';
  // Runs at least once, so 0 gives "0x0".
  do {
    *--at = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--at = 'x';
  *--at = '0';
  return Add(at);
}

ReportLine& ReportLine::Decimal(uint64_t value) { return Decimal(value, 1); }

// Pads with leading zeros up to the given digits: 7 with 3 gives "007", while 1234 with 3 stays
// whole.
ReportLine& ReportLine::Decimal(uint64_t value, int digits) {
  char text[24];
  char* at = text + sizeof text - 1;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
    --digits;
  } while (value != 0 || (digits > 0 && at > text));
  return Add(at);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return nullptr;
  }
}

const char* SignalCodeName(int signal, int code) {
  // These codes mean the same for every signal, so they are tried before the per-signal tables.
  switch (code) {
    case SI_USER:
      return "SI_USER";
    case SI_KERNEL:
      return "SI_KERNEL";
    case SI_QUEUE:
      return "SI_QUEUE";
    case SI_TKILL:
      return "SI_TKILL";
    default:
      break;
  }
  static const char* const kSegv[] = {"SEGV_MAPERR", "SEGV_ACCERR",
                                      "SEGV_BNDERR", "SEGV_PKUERR"};
  static const char* const kBus[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR",
                                     "BUS_MCEERR_AR", "BUS_MCEERR_AO"};
  static const char* const kIll[] = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR",
                                     "ILL_ILLTRP", "ILL_PRVOPC", "ILL_PRVREG",
                                     "ILL_COPROC", "ILL_BADSTK"};
  static const char* const kFpe[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV",
                                     "FPE_FLTOVF", "FPE_FLTUND", "FPE_FLTRES",
                                     "FPE_FLTINV", "FPE_FLTSUB"};
  auto pick = [code](const char* const* names, int count) -> const char* {
    // Codes count from 1, so SIGSEGV with code 2 gives kSegv[1], "SEGV_ACCERR"; others outside the
    // table give null.
    return code >= 1 && code <= count ? names[code - 1] : nullptr;
  };
  switch (signal) {
    case SIGSEGV:
      return pick(kSegv, 4);
    case SIGBUS:
      return pick(kBus, 5);
    case SIGILL:
      return pick(kIll, 8);
    case SIGFPE:
      return pick(kFpe, 8);
    default:
      return nullptr;
  }
}

}  // namespace vz
