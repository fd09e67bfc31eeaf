/*
 * Checks ParseJsonCommand's string decoding against the UTF-8 bytes expected, and that malformed
 * escapes and raw bytes are refused.
 */
#include "command_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vzmqtt {
namespace {

// The accepted escapes sit at the edges of the one-, two-, three- and four-byte forms, up to
// U+10FFFF. The bytes ed a0 80 would spell a surrogate, which UTF-8 does not allow.
TEST(BridgeCommandJson, EscapesInThePayloadBecomeUtf8) {
  const struct {
    const char* json;
    const char* data;  // nullptr: malformed
  } kCases[] = {
      {R"({"payload":"\u0041\u007f"})", "A\x7f"},
      {R"({"payload":"\u0080\u07ff"})", "\xc2\x80\xdf\xbf"},
      {R"({"payload":"\u0800\uFFFF"})", "\xe0\xa0\x80\xef\xbf\xbf"},
      {R"({"payload":"\ud83c\udfa5"})", "\xf0\x9f\x8e\xa5"},
      {R"({"payload":"\uDBFF\uDFFF"})", "\xf4\x8f\xbf\xbf"},
      {R"({"payload":"caf\u00e9 caf)"
       "\xc3\xa9"
       R"("})",
       "caf\xc3\xa9 caf\xc3\xa9"},
      {R"({"payload":"\ud83c"})", nullptr},        // a lone high half
      {R"({"payload":"\udfa5"})", nullptr},        // a lone low half
      {R"({"payload":"\ud83c\u0041"})", nullptr},  // not a low half
      {R"({"payload":"\u00e"})", nullptr},
      {"{\"payload\":\"\xc3\"}", nullptr},  // raw text not UTF-8
      {"{\"payload\":\"\xed\xa0\x80\"}", nullptr},
  };
  for (const auto& c : kCases) {
    JsonCommand command;
    std::string why;
    const bool parsed = ParseJsonCommand(c.json, &command, &why);
    EXPECT_EQ(parsed, c.data != nullptr) << c.json << ": " << why;
    // A string must not be compared with a null pointer, so a malformed case that parsed stops at
    // the failed check above.
    if (parsed && c.data != nullptr) {
      EXPECT_EQ(command.data, c.data) << c.json;
    }
  }
}

}  // namespace
}  // namespace vzmqtt
