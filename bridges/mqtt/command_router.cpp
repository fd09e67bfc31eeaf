/*
 * Decides for each message whether it reaches the core, and builds the result the session
 * publishes. Take checks in a fixed order: where a result may go, the route, the retained flag,
 * the size, the rate, the JSON form, and only then calls the core. Its own refusals go through
 * Refuse and the core's through CoreRefused; both log a little and count the rest, and Report
 * turns those counts into lines and starts them again. The counters and the rate's bucket have no
 * lock, so Take and Report must run on one thread.
 */
#include "command_router.h"

#include <algorithm>
#include <cstdio>

#include "command_json.h"
#include "utf8.h"

namespace vzmqtt {

// Callers pass only codes other than 0; `direct` changes just the meaning of 1.
std::string CoreResultText(int32_t code, bool direct) {
  switch (code) {
    case 1:
      return direct ? "the core could not start a reader for it now"
                    : "the core is stopping";
    case -1:
      return "the core had no memory for it";
    case 3:
      return "a gated event from a source the core has not admitted";
    case 4:
      return "the core's admission of the bridge ran out";
    case 5:
      return "queue full: the core's event queue is at its bound, or memory "
             "is throttled";
    default:
      return "the core refused it with result " + std::to_string(code);
  }
}

// Walks whole characters, so valid UTF-8 stays readable, while a control such as U+0085 is written
// byte by byte as \xc2\x85. The cut counts input bytes: the escapes can make the line longer than
// 120, and a character split by the cut shows as escaped bytes.
std::string PrintableTopic(std::string_view text) {
  constexpr std::size_t kShown = 120;
  const bool cut = text.size() > kShown;
  text = text.substr(0, kShown);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    uint32_t point = 0;
    std::size_t length = DecodeUtf8(text, i, &point);
    if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      // A byte that starts no valid character is escaped alone, and decoding resumes at the next
      // one; without this the loop would not advance.
      if (length == 0) length = 1;
      for (std::size_t k = 0; k < length; ++k) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x",
                      static_cast<unsigned char>(text[i + k]));
        out += escape;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return cut ? out + "..." : out;
}

void CommandRouter::Refuse(std::string_view topic, const std::string& why) {
  // Counts every refusal, logged or not; Report needs the total to tell whether some went without
  // a line.
  if (refused_++ < kRefusalsLogged) {
    core_.Log(50, "mqtt-bridge: refused a command on " + PrintableTopic(topic) +
                      ": " + why);
  }
}

std::string CommandRouter::ResultTopic(const IncomingCommand& command) const {
  if (command.responseTopic.empty())
    return std::string(command.topic) + "/result";
  const std::string_view response = command.responseTopic;
  // The result must not come back as a command, nor go to the broker's own
  // topics or to a filter.
  const std::string under = config_.commandTopic + "/";
  if (response.substr(0, under.size()) == under || response[0] == '$' ||
      response.find_first_of("+#") != std::string_view::npos ||
      !IsUtf8(response)) {
    return "";
  }
  return std::string(response);
}

// A token bucket that holds one second's worth. With a rate of 3, three commands at once pass and
// the fourth is refused; a third of a second later about one token is back. A refused command
// costs no token, and fractions carry over between calls.
bool CommandRouter::Admit(Clock::time_point now) {
  const double rate = config_.commandRate;
  if (tokens_ < 0) {
    tokens_ = rate;
  } else {
    const double seconds =
        std::chrono::duration<double>(now - tokensAt_).count();
    tokens_ = std::min(rate, tokens_ + std::max(0.0, seconds) * rate);
  }
  tokensAt_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

CommandResult CommandRouter::Take(const IncomingCommand& command,
                                  Clock::time_point now) {
  CommandResult result;
  result.correlation = std::string(command.correlation);
  result.hasCorrelation = command.hasCorrelation;
  const std::string_view topic = command.topic;
  std::string id;
  // `id` is captured by reference and stays empty until the JSON has parsed, so earlier refusals,
  // "malformed" among them, carry no id.
  auto refuse = [&](const std::string& why) {
    Refuse(topic, why);
    result.body = ResultJson(false, why, id);
    return result;
  };
  // A result on a topic the bridge does not serve would answer for another.
  const std::string under = config_.commandTopic + "/";
  // Exactly one level below the command topic. A result at <topic>/result has a further level, so
  // if it came back it would get no result of its own.
  const bool ours = topic.substr(0, under.size()) == under &&
                    topic.find('/', under.size()) == std::string_view::npos &&
                    IsUtf8(topic);
  if (ours) result.topic = ResultTopic(command);
  // Refused before the route is looked up: a command whose result has nowhere to go is not carried
  // out.
  if (ours && result.topic.empty()) {
    Refuse(topic, "its response topic " +
                      PrintableTopic(command.responseTopic) +
                      " is a command topic, a filter or the broker's");
    return result;
  }
  const CommandRoute* route = nullptr;
  for (const CommandRoute& candidate : config_.commands) {
    if (candidate.topic == topic) route = &candidate;
  }
  if (route == nullptr) {
    return refuse(ours ? "unknown target"
                       : "not a command topic of this bridge");
  }
  if (command.retained) {
    return refuse(
        "a retained message; commands are taken only as they are sent");
  }
  if (command.length > config_.commandMaxPayload) {
    return refuse(std::to_string(command.length) + " bytes, more than the " +
                  std::to_string(config_.commandMaxPayload) +
                  " of Commands MaxPayload");
  }
  // Comes after the cheaper checks, so retained, oversized and unrouted messages use up no tokens.
  // Malformed JSON does, since parsing it is work the rate should bound.
  if (!Admit(now)) {
    if (now - rateSecond_ >= std::chrono::seconds(1)) {
      rateSecond_ = now;
      rateResults_ = 0;
    }
    const std::string why = "rate-limited: more than " +
                            std::to_string(config_.commandRate) +
                            " commands a second (Commands Rate)";
    // Past the limit the body stays empty and the topic is cleared, so nothing is published, but
    // Refuse still counts the command.
    if (++rateResults_ > kRateResults) {
      Refuse(topic, why);
      result.topic.clear();
      return result;
    }
    return refuse(why);
  }
  std::string_view data(static_cast<const char*>(command.payload),
                        command.payload != nullptr ? command.length : 0);
  // Declared outside the branch because `data` views json.data until the core call is done.
  JsonCommand json;
  if (route->json) {
    std::string why;
    if (!ParseJsonCommand(data, &json, &why))
      return refuse("malformed: " + why);
    id = json.id;
    data = json.data;
  }
  const void* bytes = data.empty() ? nullptr : data.data();
  // Opened before the request: a reader may answer before it returns.
  uint32_t stream = 0;
  // Stream 0 remains for events, without a book, and when no result topic exists for later replies
  // to go to.
  if (route->direct && book_ != nullptr && !result.topic.empty()) {
    stream = book_->Open(
        {result.topic, result.correlation, result.hasCorrelation, id}, now);
  }
  const int32_t code =
      route->direct ? core_.DirectRequest(route->kinds, route->eventClass,
                                          stream, bytes, data.size())
                    : core_.PostEvent(route->kinds, route->eventClass, bytes,
                                      data.size());
  // The core did not take the request, so the entry opened for its replies is given up at once.
  if (code != 0 && stream != 0) book_->Close(stream);
  const std::string how = route->direct ? "a direct request" : "an event";
  if (code != 0) {
    CoreRefused("on " + route->topic + " as " + how + ": result " +
                    std::to_string(code),
                now);
    result.body = ResultJson(false, CoreResultText(code, route->direct), id);
    return result;
  }
  ++taken_;
  core_.Log(0, "mqtt-bridge: command on " + route->topic + " posted as " + how +
                   ", " + std::to_string(data.size()) + " bytes");
  result.taken = true;
  result.body = ResultJson(true, "", id);
  return result;
}

void CommandRouter::CoreRefused(const std::string& what,
                                Clock::time_point now) {
  // Recorded even when no line is written, so that Report can name the latest one.
  lastCoreRefusal_ = what;
  // Only the first refusal of an interval is logged. Of 1000 within one interval, 999 are counted
  // here and named in the next line.
  if (now < nextCoreLine_) {
    ++coreRefusals_;
    return;
  }
  std::string line = "mqtt-bridge: the core refused the command " + what;
  if (coreRefusals_ > 0) {
    line += " (and " + std::to_string(coreRefusals_) +
            " more since the last such line)";
  }
  coreRefusals_ = 0;
  nextCoreLine_ = now + std::chrono::milliseconds(config_.reportIntervalMs);
  core_.Log(50, line);
}

void CommandRouter::Report(const std::string& span, Clock::time_point now,
                           bool force) {
  // The number includes the lines already logged: eight refusals give five lines and then "refused
  // 8". Up to five give no summary, as each had its own line.
  if (refused_ > kRefusalsLogged) {
    core_.Log(50, "mqtt-bridge: refused " + std::to_string(refused_) +
                      " commands " + span);
  }
  refused_ = 0;
  // Before the interval is over the count is kept for a later line, unless `force` asks for it
  // now.
  if (coreRefusals_ == 0 || (!force && now < nextCoreLine_)) return;
  const std::string line = "mqtt-bridge: the core refused " +
                           std::to_string(coreRefusals_) +
                           " more commands since the last such line, the "
                           "last " +
                           lastCoreRefusal_;
  coreRefusals_ = 0;
  // This line opens a new interval as well, so a core refusal soon after it is counted, not
  // logged.
  nextCoreLine_ = now + std::chrono::milliseconds(config_.reportIntervalMs);
  core_.Log(50, line);
}

}  // namespace vzmqtt
