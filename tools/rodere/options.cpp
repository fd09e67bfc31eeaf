#include "tools/rodere/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ipc/packet.h"
#include "tools/rodere/log_lines.h"

namespace rodere {
namespace {

const char kUsage[] =
    "Usage: %s [options] [--] [core arguments...]\n"
    "Starts the core with one end of a sequenced-packet socket pair and acts\n"
    "as its supervisor on the other end. Exits with the core's exit status.\n"
    "\n"
    "  -c, --core COMMAND          what runs the core (default: vuzozor "
    "beside\n"
    "                              rodere): its path, or a program and its\n"
    "                              arguments ending with the core's path, as\n"
    "                              in --core \"valgrind -q "
    "/opt/bin/vuzozor\";\n"
    "                              split into words as a shell would, without\n"
    "                              expansions; a path that exists is taken\n"
    "                              whole\n"
    "  -n, --name NAME             file name in the identity packet\n"
    "                              (default: rodere's own file name)\n"
    "  -V, --identity-version TXT  version in the identity packet (default\n"
    "                              " VZ_VERSION_TEXT
    ")\n"
    "      --no-identity           send no identity packet (the core then\n"
    "                              waits 10 seconds before opening its "
    "plugins)\n"
    "  -s, --send TYPE:TARGET[:PAYLOAD]\n"
    "                              send a packet once the core runs "
    "(repeatable);\n"
    "                              numbers in C syntax (0x.. or decimal), the\n"
    "                              payload as text\n"
    "  -f, --packets FILE          send the packets of FILE, one\n"
    "                              \"TYPE TARGET [PAYLOAD]\" a line ('#' "
    "comments),\n"
    "                              4 MiB at most\n"
    "  -d, --delay MS              wait MS milliseconds before sending those "
    "(0)\n"
    "      --stop-after SEC        send a stop packet after SEC seconds\n"
    "      --close-after SEC       close the pipe after SEC seconds, as if "
    "the\n"
    "                              supervisor had gone away\n"
    "  -q, --quiet                 do not print the blocks plugins send\n"
    "  -w, --whole                 print blocks whole, not only their first\n"
    "                              bytes\n"
    "      --restart               start the core again when it ends\n"
    "                              unexpectedly (killed by a signal, or a\n"
    "                              non-zero status that no stop asked for):\n"
    "                              after 1 s, doubling up to 30 s, back to 1 "
    "s\n"
    "                              once it has run for a minute\n"
    "      --restart-limit N       with --restart, give up when the core "
    "would\n"
    "                              be restarted more than N times within the\n"
    "                              window (5)\n"
    "      --restart-window SEC    the window of --restart-limit (600)\n"
    "  -h, --help                  this text\n"
    "      --version               print rodere's version and exit\n"
    "\n"
    "Ctrl-C, SIGINT and SIGTERM send the core a stop packet, or, once the "
    "pipe\n"
    "is closed, the signal itself (the second one, when the core closed it:\n"
    "it is stopping already). Every block a plugin sends is printed as\n"
    "its length, the header words it starts with (length, target, type and\n"
    "word 3) and the rest: as text in quotes when it is printable, in hex\n"
    "otherwise. A block that is all text is printed as text. The core's\n"
    "console lines go to rodere's standard output: when that is not a\n"
    "terminal, the core writes to a pseudo-terminal of its own and rodere\n"
    "copies its lines, without their colours. The core shares rodere's\n"
    "standard input and standard error. A rodere with more rights than its\n"
    "user (set-user-ID, say) refuses --core and --packets.\n"
    "\n"
    "Each line rodere writes, its own and the core's it copies, starts with\n"
    "its priority: \"<N>\" as sd-daemon(3) has it when JOURNAL_STREAM names "
    "the\n"
    "stream, otherwise the local date and time and the priority's name, as in\n"
    "\"2027-01-02T15:04:05+0000 warning: \". A core line's priority is its\n"
    "level's: 0-24 debug, 25-49 info, 50-74 warning, 75-100 crit, info when\n"
    "it has no colour. Every exit of the core is logged with its status or\n"
    "signal; rodere exits with the core's status, or 128 and the signal's\n"
    "number.\n";

// A set-user-ID, set-group-ID or file-capability rodere has rights its user
// may lack; it runs no program and reads no file its user names.
void RefuseWhenPrivileged(const char* option) {
  if (getauxval(AT_SECURE) == 0) return;
  Complain(Priority::kErr,
           "rodere: %s refused: rodere runs with more rights than its "
           "user (set-user-ID, set-group-ID or file capabilities)",
           option);
  std::exit(2);
}

[[noreturn]] void UsageError(const char* program) {
  std::fprintf(stderr, kUsage, program);
  std::exit(2);
}

// A 32-bit number in C syntax, nothing after it.
bool ParseWord(const std::string& text, uint32_t& value) {
  // strtoull would accept a sign and wrap a negative number round, so a leading sign is refused
  // first. Base 0 then reads 0x10 as 16, 010 as 8 and 10 as ten.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old error left
  // here would reject a good number.
  errno = 0;
  unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// Exits with a message unless `text` is a whole number from `least` to
// `most`.
long ParseCount(const char* option, const char* text, long least, long most) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < least ||
      value > most) {
    Complain(Priority::kErr, "rodere: bad %s: %s (want %ld to %ld)", option,
             text, least, most);
    std::exit(2);
  }
  return value;
}

// The longest delay or time an option takes, in its unit: far past any test
// or session, and well within the milliseconds a poll wait counts.
constexpr double kMostAmount = 1e6;

// Exits with a message unless `text` is a number from 0 to kMostAmount, in
// `unit`.
double ParseAmount(const char* option, const char* text, const char* unit) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0 ||
      value > kMostAmount) {
    Complain(Priority::kErr, "rodere: bad %s: %s (want %s from 0 to %.0f)",
             option, text, unit, kMostAmount);
    std::exit(2);
  }
  return value;
}

bool ParsePacket(const std::string& text, char separator, Packet& packet,
                 std::string& error) {
  std::size_t first = text.find(separator);
  std::size_t second =
      first == std::string::npos ? first : text.find(separator, first + 1);
  std::string target = first == std::string::npos
                           ? ""
                           : text.substr(first + 1, second == std::string::npos
                                                        ? std::string::npos
                                                        : second - first - 1);
  if (!ParseWord(text.substr(0, first), packet.type) ||
      !ParseWord(target, packet.target)) {
    error = "want TYPE:TARGET[:PAYLOAD], 32-bit numbers";
    return false;
  }
  packet.payload = second == std::string::npos ? "" : text.substr(second + 1);
  if (sizeof(vz::PacketHeader) + packet.payload.size() > vz::kMaxPacketLength) {
    error = "the payload is longer than a packet holds (" +
            std::to_string(vz::kMaxPacketLength - sizeof(vz::PacketHeader)) +
            " bytes)";
    return false;
  }
  return true;
}

// What --packets reads: a line holds one packet's numbers and payload, and
// the file at most kMaxPacketsFileBytes, so that a file that never ends
// (/dev/zero, a FIFO) is refused rather than read until memory runs out.
constexpr std::size_t kMaxPacketsFileBytes = 4u << 20;
constexpr std::size_t kMaxPacketLineBytes = vz::kMaxPacketLength + 64;
// How much of a refused line the message shows.
constexpr std::size_t kShownLineBytes = 60;

// The file's contents, at most kMaxPacketsFileBytes; false after a message.
bool ReadBoundedFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Complain(Priority::kErr, "rodere: cannot read packets from %s: %s",
             path.c_str(), std::strerror(errno));
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Complain(Priority::kErr, "rodere: cannot read packets from %s: %s",
               path.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxPacketsFileBytes) {
      Complain(Priority::kErr,
               "rodere: %s: refused: longer than %zu bytes, the most a "
               "packets file may hold",
               path.c_str(), kMaxPacketsFileBytes);
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

bool ReadPacketFile(const std::string& path, std::vector<Packet>& packets) {
  std::string text;
  if (!ReadBoundedFile(path, text)) return false;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.size() > kMaxPacketLineBytes) {
      Complain(Priority::kErr,
               "rodere: %s:%d: bad packet line (longer than %zu bytes, "
               "more than a packet holds): %s...",
               path.c_str(), number, kMaxPacketLineBytes,
               line.substr(0, kShownLineBytes).c_str());
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    // "TYPE TARGET PAYLOAD...": the payload is the rest of the line.
    std::istringstream words(line);
    std::string type, target;
    words >> type >> target;
    std::string payload;
    std::getline(words >> std::ws, payload);
    Packet packet;
    std::string error;
    if (!ParsePacket(type + ":" + target + ":" + payload, ':', packet, error)) {
      Complain(Priority::kErr, "rodere: %s:%d: bad packet line (%s): %s",
               path.c_str(), number, error.c_str(),
               line.size() > kShownLineBytes
                   ? (line.substr(0, kShownLineBytes) + "...").c_str()
                   : line.c_str());
      return false;
    }
    packets.push_back(packet);
  }
  return true;
}

std::vector<std::string> ParseCoreCommand(const char* text) {
  if (*text != '\0' && access(text, F_OK) == 0) return {text};
  std::vector<std::string> words;
  std::string error;
  if (!SplitWords(text, words, error) || words.empty()) {
    Complain(Priority::kErr, "rodere: bad --core: %s (%s)", text,
             words.empty() && error.empty() ? "empty" : error.c_str());
    std::exit(2);
  }
  return words;
}

// For "/rodere" the result is an empty string, which still gives "/vuzozor" once ParseOptions
// appends the slash and the name.
std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The link names the running binary even when the shell found it through PATH, where argv[0] may
// hold no directory. readlink writes no terminating NUL, hence the byte kept free for it.
std::string OwnPath(const char* argv0) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return argv0;
  path[n] = '\0';
  return path;
}

}  // namespace

// On failure `words` holds the words finished before the error, so it is of use only when the
// result is true.
bool SplitWords(const std::string& text, std::vector<std::string>& words,
                std::string& error) {
  words.clear();
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == text.size()) {
        error = "a backslash at the end";
        return false;
      }
      word += text[i];
    } else if (c == '\'' || c == '"') {
      std::size_t close = i + 1;
      for (; close < text.size() && text[close] != c; ++close) {
        // Inside double quotes a backslash is skipped only before a double quote or another
        // backslash; before anything else it is kept, so "a\n" yields a, backslash and n.
        if (c == '"' && text[close] == '\\' && close + 1 < text.size() &&
            (text[close + 1] == '"' || text[close + 1] == '\\')) {
          ++close;
        }
        word += text[close];
      }
      if (close == text.size()) {
        error = std::string("an unclosed ") + c;
        return false;
      }
      // This is the closing quote, which the loop's ++i then steps over. The word stays open, so
      // a'b c'd comes out as the single word "ab cd".
      i = close;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

Options ParseOptions(int argc, char** argv) {
  enum {
    kNoIdentity = 1000,
    kStopAfter,
    kCloseAfter,
    kRestart,
    kRestartLimit,
    kRestartWindow,
    kVersion
  };
  static const option kLong[] = {
      {"core", required_argument, nullptr, 'c'},
      {"name", required_argument, nullptr, 'n'},
      {"identity-version", required_argument, nullptr, 'V'},
      {"no-identity", no_argument, nullptr, kNoIdentity},
      {"send", required_argument, nullptr, 's'},
      {"packets", required_argument, nullptr, 'f'},
      {"delay", required_argument, nullptr, 'd'},
      {"stop-after", required_argument, nullptr, kStopAfter},
      {"close-after", required_argument, nullptr, kCloseAfter},
      {"quiet", no_argument, nullptr, 'q'},
      {"whole", no_argument, nullptr, 'w'},
      {"restart", no_argument, nullptr, kRestart},
      {"restart-limit", required_argument, nullptr, kRestartLimit},
      {"restart-window", required_argument, nullptr, kRestartWindow},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  Options options;
  const std::string self = OwnPath(argv[0]);
  options.core = {DirectoryOf(self) + "/vuzozor"};
  options.name = BaseName(self);
  for (int c; (c = getopt_long(argc, argv, "+c:n:V:s:f:d:qwh", kLong,
                               nullptr)) != -1;) {
    Packet packet;
    std::string error;
    switch (c) {
      case 'c':
        RefuseWhenPrivileged("--core");
        options.core = ParseCoreCommand(optarg);
        break;
      case 'n':
        options.name = optarg;
        break;
      case 'V':
        options.version = optarg;
        break;
      case kNoIdentity:
        options.identity = false;
        break;
      case 's':
        if (!ParsePacket(optarg, ':', packet, error)) {
          Complain(Priority::kErr, "rodere: bad packet: %s (%s)", optarg,
                   error.c_str());
          std::exit(2);
        }
        options.packets.push_back(packet);
        break;
      case 'f':
        RefuseWhenPrivileged("--packets");
        if (!ReadPacketFile(optarg, options.packets)) std::exit(2);
        break;
      case 'd':
        options.delayMs =
            static_cast<long>(ParseAmount("--delay", optarg, "milliseconds"));
        break;
      case kStopAfter:
        options.stopAfter = ParseAmount("--stop-after", optarg, "seconds");
        break;
      case kCloseAfter:
        options.closeAfter = ParseAmount("--close-after", optarg, "seconds");
        break;
      case kRestart:
        options.restart = true;
        break;
      case kRestartLimit:
        options.restartLimit = static_cast<int>(
            ParseCount("--restart-limit", optarg, 0, kMostRestartLimit));
        break;
      case kRestartWindow:
        options.restartWindowSeconds = ParseCount("--restart-window", optarg, 1,
                                                  kLongestRestartWindowSeconds);
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'w':
        options.whole = true;
        break;
      case 'h':
        std::printf(kUsage, argv[0]);
        std::exit(0);
      case kVersion:
        std::printf("rodere version %s\n", VZ_VERSION_TEXT);
        std::exit(0);
      default:
        UsageError(argv[0]);
    }
  }
  for (int i = optind; i < argc; ++i) options.coreArgs.push_back(argv[i]);
  return options;
}

}  // namespace rodere
