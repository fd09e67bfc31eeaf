// What end-to-end tests need around the probe plugin: where its copies record
// (NAME.log and the shared probes.journal, see probe_plugin.cpp), how to read
// those records back, and one run of the core over a sandbox.
#ifndef VZ_TESTS_PROBE_PROBE_SESSION_H_
#define VZ_TESTS_PROBE_PROBE_SESSION_H_

#include <vuzozor/plugin_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/core_process.h"

namespace vz::vztest {

inline std::string SiblingOfProbe(const std::string& file) {
  const std::string probe = ProbePluginPath();
  return probe.substr(0, probe.rfind('/') + 1) + file;
}

// Libraries built beside the probe: only Load (asking for every thread and
// for events), and no Load at all.
inline std::string BarePluginPath() { return SiblingOfProbe("bare_plugin.so"); }
inline std::string NoLoadPluginPath() {
  return SiblingOfProbe("no_load_plugin.so");
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The records of the copy `name` ("a.so") in plugins/ or protected-plugins/.
inline std::vector<std::string> ProbeLog(const CoreSandbox& sandbox,
                                         const std::string& name,
                                         bool protectedPlugin = false) {
  return ReadLines(
      (protectedPlugin ? sandbox.protectedDir() : sandbox.pluginsDir()) + "/" +
      name + ".log");
}

inline std::string JournalPath(const CoreSandbox& sandbox) {
  return sandbox.root() + "/bin/probes.journal";
}

// Journal lines "<probe> <record>", e.g. "a Open main=1 ...".
inline std::vector<std::string> Journal(const CoreSandbox& sandbox) {
  return ReadLines(JournalPath(sandbox));
}

// The journal's "<probe> <Entry>" pairs for one entry point, in call order:
// {"a", "b"} for the Opens of a then b.
inline std::vector<std::string> CallOrder(const CoreSandbox& sandbox,
                                          const std::string& entry) {
  std::vector<std::string> probes;
  for (const std::string& line : Journal(sandbox)) {
    std::istringstream words(line);
    std::string probe, word;
    words >> probe >> word;
    if (word == entry) probes.push_back(probe);
  }
  return probes;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Lines that start with `prefix`.
inline std::vector<std::string> LinesStarting(
    const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (StartsWith(line, prefix)) found.push_back(line);
  }
  return found;
}

// Index of the first line equal to `line`, or -1.
inline long IndexOf(const std::vector<std::string>& lines,
                    const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<long>(i);
  }
  return -1;
}

// Index of the first line that starts with `prefix`, or -1.
inline long IndexStarting(const std::vector<std::string>& lines,
                          const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (StartsWith(lines[i], prefix)) return static_cast<long>(i);
  }
  return -1;
}

// Whether probe.so recorded a line starting with `prefix`.
inline bool ProbeRecorded(const CoreSandbox& sandbox,
                          const std::string& prefix) {
  return IndexStarting(ProbeLog(sandbox, "probe.so"), prefix) != -1;
}

inline std::string HexOf(const void* block, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

inline std::string HexOf(const std::string& text) {
  return HexOf(text.data(), text.size());
}

// The bytes that HexOf wrote as `hex`.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// One "<Entry> main=<0|1> tid=<n> in=<hex> out=<hex>" record.
struct ProbeCall {
  std::string entry;
  bool main = false;
  long tid = 0;
  std::string in;   // hex
  std::string out;  // hex

  // The in-block as the structure it is, e.g. call.In<_WriteParmsIn>().
  template <typename Block>
  Block In() const {
    return Decode<Block>(in);
  }
  template <typename Block>
  Block Out() const {
    return Decode<Block>(out);
  }

 private:
  template <typename Block>
  static Block Decode(const std::string& hex) {
    Block block;
    std::memset(&block, 0, sizeof block);
    auto* bytes = reinterpret_cast<uint8_t*>(&block);
    for (std::size_t i = 0; i < sizeof block && 2 * i + 1 < hex.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(
          std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return block;
  }
};

inline std::optional<ProbeCall> ParseCall(const std::string& line) {
  std::istringstream words(line);
  ProbeCall call;
  std::string main, tid, in, out;
  if (!(words >> call.entry >> main >> tid >> in >> out)) return std::nullopt;
  if (!StartsWith(main, "main=") || !StartsWith(tid, "tid=") ||
      !StartsWith(in, "in=") || !StartsWith(out, "out=")) {
    return std::nullopt;
  }
  call.main = main == "main=1";
  call.tid = std::strtol(tid.c_str() + 4, nullptr, 10);
  call.in = in.substr(3);
  call.out = out.substr(4);
  return call;
}

// Every call of `entry` in one probe's records.
inline std::vector<ProbeCall> CallsOf(const std::vector<std::string>& lines,
                                      const std::string& entry) {
  std::vector<ProbeCall> calls;
  for (const std::string& line : lines) {
    std::optional<ProbeCall> call = ParseCall(line);
    if (call && call->entry == entry) calls.push_back(*call);
  }
  return calls;
}

// The life-cycle calls (Load, Open, Close, Unload) in one probe's records,
// in the order it received them.
inline std::vector<std::string> LifeCycleCalls(
    const std::vector<std::string>& lines) {
  std::vector<std::string> calls;
  for (const std::string& line : lines) {
    const std::optional<ProbeCall> call = ParseCall(line);
    if (!call) continue;
    for (const char* entry : {"Load", "Open", "Close", "Unload"}) {
      if (call->entry == entry) calls.push_back(call->entry);
    }
  }
  return calls;
}

// The call of `entry` whose data block held `text`.
inline std::optional<ProbeCall> CallWithData(
    const std::vector<std::string>& lines, const std::string& entry,
    const std::string& text) {
  const std::string data = entry + "-data " + HexOf(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] != data) continue;
    std::optional<ProbeCall> call = ParseCall(lines[i - 1]);
    if (call && call->entry == entry) return call;
  }
  return std::nullopt;
}

// The value of `key` in a quiet probe's "counts ..." line, 0 when absent.
inline long CountOf(const std::vector<std::string>& lines,
                    const std::string& key) {
  for (const std::string& line : LinesStarting(lines, "counts")) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (StartsWith(word, key + "=")) {
        return std::strtol(word.c_str() + key.size() + 1, nullptr, 10);
      }
    }
  }
  return 0;
}

// The core settings documents (those with a Product element) that the copy
// `name` received as configuration updates, in order.
inline std::vector<std::string> SettingsDocuments(const CoreSandbox& sandbox,
                                                  const std::string& name) {
  std::vector<std::string> documents;
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, name), "Ioctl-data ")) {
    std::string text = FromHex(line.substr(line.find(' ') + 1));
    if (text.find("<Product ") != std::string::npos) documents.push_back(text);
  }
  return documents;
}

// The supervisor packets forwarded to the copy `name`, as hex, in order: its
// IOCTL data blocks without the configuration documents, which come that way
// too.
inline std::vector<std::string> ForwardedPackets(const CoreSandbox& sandbox,
                                                 const std::string& name) {
  std::vector<std::string> packets;
  for (const std::string& line :
       LinesStarting(ProbeLog(sandbox, name), "Ioctl-data ")) {
    std::string data = line.substr(std::strlen("Ioctl-data "));
    if (!StartsWith(data, HexOf("<?xml"))) packets.push_back(data);
  }
  return packets;
}

// The colour digit that opens a console line, which tells its level band
// (5: level 0, 2: 25, 3: 50, 1: 75 and 100); -1 for an uncoloured line.
inline int ColourOf(const std::string& line) {
  if (!StartsWith(line, "\x1b[3") || line.size() < 5 || line[4] != 'm') {
    return -1;
  }
  return line[3] - '0';
}
constexpr int kLevel0Colour = 5;
constexpr int kLevel50Colour = 3;
constexpr int kLevel100Colour = 1;

// For a core that leaves blocks allocated on purpose: a sanitizer build's
// leak check, which would fail its exit for them, is turned off.
inline std::string LeakCheckOff() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
         ":detect_leaks=0";
}

// Waits until the console shows `text` on `count` lines.
inline bool WaitForLines(CoreProcess& core, const std::string& text,
                         std::size_t count, milliseconds timeout) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!core.WaitForOutput(text, timeout, from)) return false;
    from = core.Output().find(text, from) + text.size();
  }
  return true;
}

// Starts the core on a pseudo-terminal, waits until it has started, stops
// it with SIGTERM and returns its exit status (-1 when it did not start or
// stop in time). The console output is left in `output`.
inline int RunCore(const CoreSandbox& sandbox, std::string* output = nullptr,
                   CoreOptions options = {}) {
  options.terminal = true;
  CoreProcess core(sandbox, options);
  int status = -1;
  if (core.WaitForOutput("successfully started core version", kLongWait)) {
    status = core.Stop(kLongWait);
  }
  if (output != nullptr) *output = core.Output();
  return status;
}

}  // namespace vz::vztest

#endif  // VZ_TESTS_PROBE_PROBE_SESSION_H_
