/*
 * Checks the exact bytes of the two output forms and the rules of ReportLine they rest on: number
 * formats, replaced bytes and the cut at capacity. The formatters get fixed times and offsets, so
 * the results depend neither on the clock nor on the machine's time zone. No ReportSink is built
 * here, so no socket or terminal is needed.
 */
#include "crash/report_sink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "crash/report_line.h"

using namespace vz;

namespace {

// Goes by the size, since a full line has no room for a terminator.
std::string Text(const ReportLine& line) {
  return std::string(line.data(), line.size());
}

// 1709208000 is noon on 29 February 2024, day 365 of a year counted from March. The last case is
// 00:30 UTC on 1 January, which the offset of one hour moves back to 23:30.
TEST(ReportSinkTest, SyslogLineIsRfc3164DaemonCritInLocalTime) {
  struct Case {
    int64_t unixSeconds;
    int64_t offset;
    const char* expected;
  } cases[] = {
      {0, 0, "<26>Jan  1 00:00:00 vuzozor[7]: crash: x"},
      {1798904650, 0, "<26>Jan  2 15:44:10 vuzozor[7]: crash: x"},
      {1798904650, 3600, "<26>Jan  2 16:44:10 vuzozor[7]: crash: x"},
      {1709208000, 0, "<26>Feb 29 12:00:00 vuzozor[7]: crash: x"},
      // Local time before UTC's midnight: the day and year before.
      {1798763400, -3600, "<26>Dec 31 23:30:00 vuzozor[7]: crash: x"},
  };
  for (const Case& c : cases) {
    ReportLine line;
    FormatSyslogLine(line, c.unixSeconds, c.offset, "vuzozor", 7, "crash: x");
    EXPECT_EQ(Text(line), c.expected) << c.unixSeconds << " " << c.offset;
  }
}

// 1798904650 is 56650 seconds into its UTC day: 15:44:10. Neither form ends in a newline, which
// Write adds.
TEST(ReportSinkTest, ConsoleLineHasTheCoresLevel100Form) {
  ReportLine coloured, plain;
  FormatConsoleLine(coloured, 1798904650, true, "crash: x");
  FormatConsoleLine(plain, 1798904650, false, "crash: x");
  EXPECT_EQ(Text(coloured), "\x1b[31m15:44:10\x1b[36m core  \x1b[0m crash: x");
  EXPECT_EQ(Text(plain), "15:44:10 core   crash: x");
}

TEST(ReportLineTest, NumbersTextAndItsBound) {
  ReportLine line;
  // An address as wide as the build's.
  const uintptr_t address = static_cast<uintptr_t>(0x7fe220a091e7ull);
  // A 32-bit build keeps only the low half of the address.
  const std::string addressText =
      sizeof(uintptr_t) == 8 ? "0x7fe220a091e7" : "0x20a091e7";
  line.Hex(0).Add(" ").Hex(address).Add(" ").Decimal(0).Add(" ");
  line.Decimal(18446744073709551615u).Add(" ").Decimal(5, 2);
  EXPECT_EQ(Text(line), "0x0 " + addressText + " 0 18446744073709551615 05");

  // Names from files and plugins cannot drive the terminal or end a line.
  line.Clear();
  // Replacement goes byte by byte, so the two bytes of one UTF-8 letter give two marks.
  line.Add("a\x1b[2J\nb\xc3\xa9\x7f");
  EXPECT_EQ(Text(line), "a?[2J?b???");

  line.Clear();
  // The 976 characters past the capacity are dropped, and the size stays at the bound.
  for (int i = 0; i < 2000; ++i) line.Add("x");
  EXPECT_EQ(line.size(), ReportLine::kCapacity);
}

TEST(ReportLineTest, SignalAndCodeNames) {
  struct Case {
    int signal;
    int code;
    const char* name;
    const char* codeName;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"},
      {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},
      {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
      {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL"},
      {SIGSEGV, SI_USER, "SIGSEGV", "SI_USER"},
      {SIGSEGV, 99, "SIGSEGV", nullptr},
      {SIGTERM, SI_KERNEL, nullptr, "SI_KERNEL"},
  };
  for (const Case& c : cases) {
    // EXPECT_STREQ takes two null pointers as equal, which the cases without a name need.
    EXPECT_STREQ(SignalName(c.signal), c.name) << c.signal;
    EXPECT_STREQ(SignalCodeName(c.signal, c.code), c.codeName)
        << c.signal << " " << c.code;
  }
}

}  // namespace
