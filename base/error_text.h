// The system's text for an errno value, for log lines and messages.
#ifndef VZ_BASE_ERROR_TEXT_H_
#define VZ_BASE_ERROR_TEXT_H_

#include <string.h>

#include <string>

namespace vz {

// strerror's text for `error` ("No space left on device"). Any thread: the
// text is copied out of the reentrant form.
inline std::string ErrorText(int error) {
  char buffer[128];
  // The GNU form returns either `buffer` or a static text.
  return strerror_r(error, buffer, sizeof buffer);
}

// "<error> (<text>)", as the messages of the settings files carry it: the
// number for scripts, the text for the operator.
inline std::string ErrorNumberAndText(int error) {
  return std::to_string(error) + " (" + ErrorText(error) + ")";
}

}  // namespace vz

#endif  // VZ_BASE_ERROR_TEXT_H_
