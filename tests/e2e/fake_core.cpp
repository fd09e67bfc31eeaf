// Plays the core for rodere's tests: does what its arguments say, in order,
// on the pipe whose number is its last argument, and reports on standard
// output, one "fake core: ..." line each. Actions:
//   text:TEXT        send a record of TEXT's bytes
//   hex:HEX          send a record of those bytes
//   empty            send a record of no bytes
//   packet:TYPE:TEXT send a 16-byte header (length, 0x00300000, TYPE, 7),
//                    then TEXT; hexpacket:TYPE:HEX the same with bytes
//   close            close the pipe
//   wait-stop        print the type of each packet until a stop (type 8);
//                    exit 4 if the pipe ends first
//   pad:N            from now on, wait-stop's lines carry N more bytes, as a
//                    core that logs much for each packet
//   wait-signal      print "waiting", then wait until a signal ends it
//   descriptors      print the open descriptors beyond 0..2 and the pipe,
//                    and whether standard output is a terminal
//   env:NAME         print the variable NAME
//   print:TEXT       print TEXT; prompt:TEXT the same without a line end
//   log:LEVEL:TEXT   print TEXT as the core's console shows a line of the
//                    core module at LEVEL, in its colours
//   raise:N          kill itself with signal N
//   leak             lose a block of malloc memory
//   sleep:MS, exit:N
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int pipeFd = -1;
std::string padding;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The only pointer to the block dies with the call.
__attribute__((noinline)) void Leak() {
  void* block = std::malloc(64);
  std::memset(block, 1, 64);
  asm volatile("" : : "r"(block) : "memory");
}

void Send(const std::string& record) {
  if (send(pipeFd, record.data(), record.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(record.size())) {
    std::printf("fake core: send failed: %s\n", std::strerror(errno));
  }
}

std::string Packet(const std::string& typeAndPayload, bool hex) {
  std::size_t colon = typeAndPayload.find(':');
  std::string payload = typeAndPayload.substr(colon + 1);
  if (hex) payload = FromHex(payload);
  const uint32_t header[4] = {static_cast<uint32_t>(16 + payload.size()),
                              0x00300000,
                              static_cast<uint32_t>(std::stoul(
                                  typeAndPayload.substr(0, colon), nullptr, 0)),
                              7};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) +
         payload;
}

void WaitStop() {
  char packet[65536];
  for (;;) {
    ssize_t n = recv(pipeFd, packet, sizeof packet, 0);
    if (n <= 0) {
      std::printf("fake core: pipe ended\n");
      std::exit(4);
    }
    uint32_t type = 0;
    if (n >= 12) std::memcpy(&type, packet + 8, sizeof type);
    std::printf("fake core: packet type %u%s\n", type, padding.c_str());
    std::fflush(stdout);
    if (type == 8) return;
  }
}

void PrintDescriptors() {
  std::string extra;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == pipeFd || fd == dirfd(dir)) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    extra += std::string(" ") + entry->d_name + "=" + target;
  }
  if (dir != nullptr) closedir(dir);
  std::printf("fake core: descriptors%s\n",
              extra.empty() ? " none" : extra.c_str());
  std::printf("fake core: standard output %s a terminal\n",
              isatty(STDOUT_FILENO) ? "is" : "is not");
}

// The core's console line: the time in the level band's colour, the module
// name in cyan, the text in the terminal's own colour.
void PrintLogLine(const std::string& levelAndText) {
  static constexpr int kBandColours[] = {5, 2, 3, 1, 1};
  const std::size_t colon = levelAndText.find(':');
  const unsigned level = static_cast<unsigned>(
      std::stoul(levelAndText.substr(0, colon), nullptr, 0));
  std::printf("\x1b[3%dm12:34:56\x1b[36m core  \x1b[0m %s\n",
              kBandColours[level / 25 < 4 ? level / 25 : 4],
              levelAndText.substr(colon + 1).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pipeFd = std::atoi(argv[argc - 1]);
  for (int i = 1; i < argc - 1; ++i) {
    const std::string action = argv[i];
    const std::size_t colon = action.find(':');
    const std::string verb = action.substr(0, colon);
    const std::string arg =
        colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "text") {
      Send(arg);
    } else if (verb == "hex") {
      Send(FromHex(arg));
    } else if (verb == "empty") {
      Send("");
    } else if (verb == "packet" || verb == "hexpacket") {
      Send(Packet(arg, verb == "hexpacket"));
    } else if (verb == "close") {
      close(pipeFd);
    } else if (verb == "pad") {
      padding = " " + std::string(std::stoul(arg), '.');
    } else if (verb == "wait-stop") {
      WaitStop();
    } else if (verb == "wait-signal") {
      std::printf("fake core: waiting\n");
      std::fflush(stdout);
      for (;;) pause();
    } else if (verb == "descriptors") {
      PrintDescriptors();
    } else if (verb == "env") {
      const char* value = std::getenv(arg.c_str());
      std::printf("fake core: %s=%s\n", arg.c_str(), value ? value : "(unset)");
    } else if (verb == "print") {
      std::printf("%s\n", arg.c_str());
    } else if (verb == "log") {
      PrintLogLine(arg);
    } else if (verb == "raise") {
      std::fflush(stdout);
      signal(std::atoi(arg.c_str()), SIG_DFL);
      raise(std::atoi(arg.c_str()));
    } else if (verb == "prompt") {
      std::printf("%s", arg.c_str());
    } else if (verb == "leak") {
      Leak();
    } else if (verb == "sleep") {
      usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
    } else if (verb == "exit") {
      std::fflush(stdout);
      return std::atoi(arg.c_str());
    } else {
      std::printf("fake core: unknown action %s\n", action.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
