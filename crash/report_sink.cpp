/*
 * Turns a finished report line into a console line and a syslog datagram and sends both. The
 * constructor does the work that may lock or allocate, such as the time zone lookup and the
 * connect, and leaves a descriptor at -1 for an output that is not to be had. Write then needs
 * only those stored values, stack buffers and system calls: one clock reading serves both outputs,
 * and each open one gets the text in its own form.
 */
#include "crash/report_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/console_line.h"
#include "log/module_names.h"

namespace vz {

namespace {

constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// Days since 1970-01-01 to a month (1..12) and day (1..31), by the civil
// calendar, without the C library's time zone lock.
void MonthAndDay(int64_t days, int& month, int& day) {
  // Counts from 1 March of year 0, so that a leap day is the last day of its year, in eras of 400
  // years or 146097 days. Day 0 becomes 719468: day 135080 of era 4, year 369 of it, day 306 of
  // that year, shifted month 10, hence 1 January.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
}

void AddClock(ReportLine& out, int64_t seconds) {
  int64_t ofDay = seconds % kSecondsPerDay;
  // A remainder takes the dividend's sign: -3600 becomes 82800, which is 23:00:00.
  if (ofDay < 0) ofDay += kSecondsPerDay;
  out.Decimal(static_cast<uint64_t>(ofDay / 3600), 2)
      .Add(":")
      .Decimal(static_cast<uint64_t>(ofDay / 60 % 60), 2)
      .Add(":")
      .Decimal(static_cast<uint64_t>(ofDay % 60), 2);
}

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

}  // namespace

void FormatSyslogLine(ReportLine& out, int64_t unixSeconds,
                      int64_t utcOffsetSeconds, const char* tag, int pid,
                      const char* text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  const int64_t local = unixSeconds + utcOffsetSeconds;
  int64_t days = local / kSecondsPerDay;
  // Division rounds towards zero: -3600 gives day 0 but belongs to day -1, 31 December.
  if (local % kSecondsPerDay < 0) --days;
  int month = 1, day = 1;
  MonthAndDay(days, month, day);
  out.Add("<").Decimal(kCrashSyslogPriority).Add(">");
  out.Add(kMonths[month - 1]).Add(day < 10 ? "  " : " ");
  out.Decimal(static_cast<uint64_t>(day)).Add(" ");
  AddClock(out, local);
  out.Add(" ").Add(tag).Add("[").Decimal(static_cast<uint64_t>(pid));
  out.Add("]: ").Add(text);
}

void FormatConsoleLine(ReportLine& out, int64_t unixSeconds, bool colour,
                       const char* text) {
  // "core" in the six columns of a console line's module name.
  static_assert(ModuleNames::kShownLength == 6);
  if (colour) {
    // Raw, because Add would turn the escape byte into '?'. The colour's digit completes the code:
    // 1 makes 31, red.
    out.Raw("\x1b[3");
    out.Decimal(static_cast<uint64_t>(LevelColour(VZ_LEVEL_CRITICAL)));
    out.Raw("m");
    AddClock(out, unixSeconds);
    out.Raw("\x1b[36m core  \x1b[0m ");
  } else {
    AddClock(out, unixSeconds);
    out.Add(" core   ");
  }
  out.Add(text);
}

ReportSink::ReportSink(int console, const std::string& syslogPath,
                       const std::string& tag) {
  std::strncpy(tag_, tag.c_str(), sizeof tag_ - 1);
  // strncpy writes no terminator for a tag of 31 bytes or more.
  tag_[sizeof tag_ - 1] = '\0';
  if (console >= 0 && isatty(console) == 1) console_ = console;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    // Looked up here because localtime_r may take the time zone lock, which Write must not. It
    // stays 0, meaning UTC, when the lookup fails.
    utcOffsetSeconds_ = local.tm_gmtoff;
  }
  // An equal size is too long as well: the terminator needs a byte.
  if (syslogPath.size() >= sizeof syslogAddress_.sun_path) {
    syslogError_ = ENAMETOOLONG;
    return;
  }
  syslogAddress_.sun_family = AF_UNIX;
  std::memcpy(syslogAddress_.sun_path, syslogPath.c_str(),
              syslogPath.size() + 1);
  syslogAddressLength_ = static_cast<socklen_t>(
      offsetof(sockaddr_un, sun_path) + syslogPath.size() + 1);
  syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (syslog_ < 0) {
    syslogError_ = errno;
    return;
  }
  if (connect(syslog_, reinterpret_cast<const sockaddr*>(&syslogAddress_),
              syslogAddressLength_) != 0) {
    // errno is read before close can change it; the -1 below then keeps Write away from syslog.
    if (errno != ENOENT) syslogError_ = errno;
    close(syslog_);
    syslog_ = -1;
  }
}

ReportSink::~ReportSink() {
  if (syslog_ >= 0) close(syslog_);
}

void ReportSink::Write(const ReportLine& text) {
  // The line's own text, terminated, for the two forms.
  char message[ReportLine::kCapacity + 1];
  std::memcpy(message, text.data(), text.size());
  message[text.size()] = '\0';
  const int64_t now = Now();
  if (console_ >= 0) {
    ReportLine line;
    FormatConsoleLine(line, now, colour_, message);
    char bytes[ReportLine::kCapacity + 1];
    std::memcpy(bytes, line.data(), line.size());
    // Added after formatting, as Add would make it '?', and into a spare byte, so that a full line
    // of 1024 bytes still ends.
    bytes[line.size()] = '\n';
    std::size_t left = line.size() + 1;
    const char* at = bytes;
    // The terminal may take only part of the line at a time. An interrupted write is repeated;
    // another error gives up the rest.
    while (left > 0) {
      const ssize_t n = write(console_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (syslog_ >= 0) {
    ReportLine line;
    FormatSyslogLine(line, now, utcOffsetSeconds_, tag_, getpid(), message);
    SendSyslog(line);
  }
}

void ReportSink::SendSyslog(const ReportLine& line) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A full socket loses the line instead of blocking the reporting thread.
    if (send(syslog_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >=
        0) {
      return;
    }
    // An interrupted send uses up an attempt too, so there are never more than two.
    if (errno == EINTR) continue;
    // The logging daemon was restarted since: its new socket, once.
    if (attempt != 0 || (errno != ECONNREFUSED && errno != ENOTCONN)) return;
    // The result needs no check: if this fails, the second send fails as well and ends the loop.
    connect(syslog_, reinterpret_cast<const sockaddr*>(&syslogAddress_),
            syslogAddressLength_);
  }
}

}  // namespace vz
