/*
 * Parses the flat JSON object of a command and writes the JSON of its result. ParseJsonCommand
 * drives a Reader, a cursor that only moves forward, from member to member; once the object has
 * closed, it turns the collected payload into the command's data, as it stands or through
 * DecodeBase64. The id passes through as ready-made JSON: parsing stores it quoted or as the text
 * of a number, and ResultJson pastes it back without escaping it again.
 */
#include "command_json.h"

#include <utf8cpp/utf8.h>

#include <cstdint>
#include <iterator>

#include "envelope.h"
#include "utf8.h"

namespace vzmqtt {

namespace {

// Views the text without owning it, so the text must outlive the reader. A failed String or Number
// leaves the cursor where it stopped; the caller then gives up on the whole object instead of
// trying another form.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // On a mismatch only the white space before it is consumed, so the caller can go on to test for
  // another character.
  bool Take(char c) {
    SkipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }
  char Peek() {
    SkipSpace();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  // A string after its opening quote, decoded to UTF-8.
  bool String(std::string* out) {
    // Appends to `out` without clearing it, so callers pass an empty string.
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      // Raw bytes are copied unexamined, so the whole string is checked once, at its closing
      // quote.
      if (c == '"') return IsUtf8(*out);
      // JSON allows control characters only as escapes; a raw newline fails the string.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t point = 0;
          if (!Hex4(&point)) return false;
          if (point >= 0xD800 && point <= 0xDBFF) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 ||
                low > 0xDFFF) {
              return false;
            }
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          } else if (point >= 0xDC00 && point <= 0xDFFF) {
            return false;
          }
          // A scalar value by now: the surrogates were paired or refused.
          utf8::unchecked::append(point, std::back_inserter(*out));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A JSON number, kept as its text.
  bool Number(std::string* out) {
    SkipSpace();
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    // At least one digit, and no leading zero: "0" and "-0.5" pass, "-" and "01" do not.
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1))
      return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      const std::size_t fraction = ++at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      if (at_ == fraction) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      const std::size_t exponent = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        ++at_;
      if (at_ == exponent) return false;
    }
    // The text is kept, not a converted value, so an id such as 1.50 or one of twenty digits goes
    // back digit for digit.
    out->assign(text_.substr(start, at_ - start));
    return true;
  }

 private:
  // Exactly four digits, in either case, the highest first: "00e9" gives 0xE9. The length is
  // checked up front because the loop reads without a check of its own.
  bool Hex4(uint32_t* value) {
    if (at_ + 4 > text_.size()) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      *value <<= 4;
      if (c >= '0' && c <= '9') {
        *value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        *value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        *value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each four characters carry 24 bits, collected in `word` and cut into up to three bytes. "AAE="
// has the values 0, 0, 4 and one pad, so `word` is 4 << 6 = 0x000100 and the bytes are 00 01; the
// third is dropped for the pad. Empty text decodes to no bytes.
bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t word = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last group, as its fourth character or as its third and fourth
      // together. Any other '=' falls through to Base64Value, which has no value for it.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        word <<= 6;
        continue;
      }
      const int value = Base64Value(c);
      if (value < 0 || pad > 0) return false;
      word = word << 6 | static_cast<uint32_t>(value);
    }
    *out += static_cast<char>(word >> 16);
    if (pad < 2) *out += static_cast<char>((word >> 8) & 0xFF);
    if (pad < 1) *out += static_cast<char>(word & 0xFF);
  }
  return true;
}

}  // namespace

bool ParseJsonCommand(std::string_view text, JsonCommand* command,
                      std::string* why) {
  Reader reader(text);
  *command = JsonCommand{};
  std::string payload, encoding = "text";
  // A second member of the same name fails its `!seen` test and ends in the last branch, so a
  // duplicate is refused and does not overwrite the first.
  bool seenId = false, seenPayload = false, seenEncoding = false;
  auto fail = [why](const char* text) {
    *why = text;
    return false;
  };
  if (!reader.Take('{')) return fail("not a JSON object");
  if (!reader.Take('}')) {
    // After a comma another member must follow: in {"id":7,} the next String meets '}' and fails.
    do {
      std::string name;
      if (!reader.String(&name)) return fail("not a JSON object");
      if (!reader.Take(':')) return fail("not a JSON object");
      if (name == "id" && !seenId) {
        seenId = true;
        std::string id;
        if (reader.Peek() == '"') {
          if (!reader.String(&id)) return fail("\"id\" is not a JSON string");
          // Decoded and quoted again, so the id goes back in the bridge's own escaping, which may
          // differ from the sender's spelling.
          command->id = JsonQuoted(id);
        } else if (!reader.Number(&command->id)) {
          return fail("\"id\" is neither a string nor a number");
        }
      } else if (name == "payload" && !seenPayload) {
        seenPayload = true;
        if (!reader.String(&payload))
          return fail("\"payload\" is not a JSON string");
      } else if (name == "encoding" && !seenEncoding) {
        seenEncoding = true;
        encoding.clear();
        if (!reader.String(&encoding) ||
            (encoding != "text" && encoding != "base64")) {
          return fail("\"encoding\" is neither \"text\" nor \"base64\"");
        }
      } else {
        return fail("a member other than one each of id, payload, encoding");
      }
    } while (reader.Take(','));
    if (!reader.Take('}')) return fail("not a JSON object");
  }
  if (!reader.AtEnd()) return fail("text after the JSON object");
  // Decoding waits until the object is complete, because "encoding" may come after "payload".
  if (encoding == "base64") {
    if (!DecodeBase64(payload, &command->data))
      return fail("\"payload\" is not base64");
  } else {
    command->data = std::move(payload);
  }
  return true;
}

std::string JsonQuoted(std::string_view text) {
  // The envelope's escaping: one rule for everything the bridge publishes.
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string ResultJson(bool taken, const std::string& reason,
                       const std::string& id) {
  std::string out =
      taken ? "{\"result\":\"taken\""
            : "{\"result\":\"refused\",\"reason\":" + JsonQuoted(reason);
  // `id` must already be JSON, as ParseJsonCommand leaves it; plain text here would break the
  // object.
  if (!id.empty()) out += ",\"id\":" + id;
  out += '}';
  return out;
}

}  // namespace vzmqtt
