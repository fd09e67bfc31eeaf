#include "tools/inspector/description.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vuzozor/plugin.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tools/inspector/child_report.h"

namespace inspector {
namespace {

// Copies what can be read of `length` bytes at `from`, in order, and stops
// at the first page that cannot: a write from an unmapped address into a
// pipe fails with EFAULT where a plain read would crash. The system call is
// made directly: a text is read a chunk at a time, past its end, which a
// sanitizer's write() would take for an overflow of the plugin's data.
class SafeReader {
 public:
  SafeReader() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SafeReader() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  SafeReader(const SafeReader&) = delete;
  SafeReader& operator=(const SafeReader&) = delete;

  // The bytes copied into `to`.
  std::size_t Copy(const void* from, std::size_t length, void* to) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::size_t done = 0;
    while (done < length && fds_[0] >= 0) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(from) + done;
      std::size_t chunk = static_cast<std::size_t>(page - at % page);
      if (chunk > length - done) chunk = length - done;
      ssize_t n;
      do {
        n = syscall(SYS_write, fds_[1], reinterpret_cast<const void*>(at),
                    chunk);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      const ssize_t got = read(fds_[0], static_cast<char*>(to) + done,
                               static_cast<std::size_t>(n));
      if (got != n) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fds_[2];
};

// A text of the description on one line, or false when it cannot be read.
bool ReadText(SafeReader& reader, const char* from, std::string& text) {
  text.clear();
  if (from == nullptr) return true;
  char bytes[VZ_DESCRIPTION_TEXT_MAX];
  const std::size_t got = reader.Copy(from, sizeof bytes, bytes);
  for (std::size_t i = 0; i < got; ++i) {
    if (bytes[i] == '\0') return true;
    const auto c = static_cast<unsigned char>(bytes[i]);
    text += c < 0x20 || c == 0x7F ? ' ' : bytes[i];
  }
  // Cut at the limit, or ended by memory that is not there.
  return got == sizeof bytes;
}

void ReportEvents(SafeReader& reader, const char* list,
                  const vz_event_type* from, uint32_t count) {
  if (count > VZ_DESCRIPTION_EVENTS_MAX) {
    Report(
        "problem warning its description lists %u events it %s; the "
        "inspector shows the first %u",
        count, list, VZ_DESCRIPTION_EVENTS_MAX);
    count = VZ_DESCRIPTION_EVENTS_MAX;
  }
  for (uint32_t i = 0; i < count; ++i) {
    vz_event_type event;
    if (reader.Copy(from + i, sizeof event, &event) != sizeof event) {
      Report(
          "problem warning its description's list of the events it %s "
          "points at memory that cannot be read",
          list);
      Report("describe unreadable %s", list);
      return;
    }
    Report("describe %s %u %u", list, event.kinds, event.class_);
  }
}

// The object `address` lies in, or null.
const void* ObjectOf(const void* address) {
  Dl_info info;
  void* map = nullptr;
  if (dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

}  // namespace

void ReportDescription(void* handle) {
  const void* symbol = dlsym(handle, VZ_DESCRIPTION_SYMBOL_NAME);
  if (symbol == nullptr) return;
  // dlsym also searches the libraries the plugin links: one of those may
  // describe itself.
  link_map* plugin = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &plugin) != 0 ||
      ObjectOf(symbol) != plugin) {
    return;
  }
  SafeReader reader;
  vz_plugin_description description;
  const std::size_t got = reader.Copy(symbol, sizeof description, &description);
  if (got < sizeof description.size) {
    Report("problem warning its description cannot be read");
    return;
  }
  if (description.size < sizeof description || got < sizeof description) {
    Report(
        "problem warning its description's size word is %u where "
        "<vuzozor/plugin.h> makes it %zu (a plugin of the other width, "
        "or not made by VZ_PLUGIN_DESCRIPTION?): it is not shown",
        description.size, sizeof description);
    return;
  }
  Report("describe found");
  const struct {
    const char* name;
    const char* text;
  } texts[] = {{"name", description.name},
               {"version", description.version},
               {"summary", description.summary}};
  for (const auto& field : texts) {
    std::string text;
    if (!ReadText(reader, field.text, text)) {
      Report(
          "problem warning its description's %s points at memory that "
          "cannot be read",
          field.name);
    }
    if (!text.empty()) Report("describe %s %s", field.name, text.c_str());
  }
  ReportEvents(reader, "posts", description.posts, description.postCount);
  ReportEvents(reader, "takes", description.takes, description.takeCount);
}

}  // namespace inspector
