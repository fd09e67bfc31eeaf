// A log sink for tests: keeps every line it is given instead of printing it.
#ifndef VZ_LOG_RECORDING_LOG_SINK_H_
#define VZ_LOG_RECORDING_LOG_SINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "log/log_sink.h"

namespace vz {

struct LogLine {
  uint32_t module;
  int32_t level;
  std::string text;
};

// Thread-safe, as the sink it stands in for.
class RecordingLogSink : public LogSink {
 public:
  void Write(uint32_t module, int32_t level, const char* text) override
      EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    lines_.push_back({module, level, text != nullptr ? text : "(null)"});
  }
  std::vector<LogLine> Lines() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return lines_;
  }
  // The lines whose text holds `needle`, in the order written.
  std::vector<LogLine> LinesWith(const std::string& needle) {
    std::vector<LogLine> found;
    for (const LogLine& line : Lines()) {
      if (line.text.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  Mutex mutex_;
  std::vector<LogLine> lines_ GUARDED_BY(mutex_);
};

}  // namespace vz

#endif  // VZ_LOG_RECORDING_LOG_SINK_H_
