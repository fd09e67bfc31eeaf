// "--name value" options of the benchmark driver's commands. Every word
// after the command is a flag the command knows followed by its value; a
// flag it does not know, a flag without a value, a flag given twice and a
// number with anything after it or outside its range are errors
// (OptionError), which main reports with the usage line and exit status 2.
#ifndef VZ_BENCH_DRIVER_OPTIONS_H_
#define VZ_BENCH_DRIVER_OPTIONS_H_

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vzbench {

class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Options {
 public:
  // Takes argv[first...] as "name value" pairs, each name one of `known`.
  Options(int argc, char** argv, const std::vector<std::string>& known,
          int first = 2)
      : words_(argv, argv + argc) {
    for (size_t i = first; i < words_.size(); i += 2) {
      const std::string& name = words_[i];
      bool isKnown = false;
      for (const std::string& flag : known) isKnown = isKnown || flag == name;
      if (!isKnown) throw OptionError("unknown option " + Quoted(name));
      if (i + 1 >= words_.size())
        throw OptionError("option " + name + " needs a value");
      if (!values_.emplace(name, words_[i + 1]).second)
        throw OptionError("option " + name + " given twice");
    }
  }
  // Keeps every word as it is, for commands that take file names.
  explicit Options(int argc, char** argv) : words_(argv, argv + argc) {}

  std::string Text(const std::string& name, const std::string& fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
  }
  // A finite decimal number in [low, high], the whole value.
  double Number(const std::string& name, double fallback, double low = -1e300,
                double high = 1e300) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return fallback;
    const std::string& text = found->second;
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error == std::errc::invalid_argument || stop != end)
      throw OptionError(name + ": not a number: " + Quoted(text));
    if (error == std::errc::result_out_of_range || !std::isfinite(value) ||
        value < low || value > high)
      throw OptionError(name + ": " + text + " is out of range [" + Shown(low) +
                        ", " + Shown(high) + "]");
    return value;
  }
  // A whole decimal number in [low, high].
  int64_t Integer(const std::string& name, int64_t fallback, int64_t low,
                  int64_t high) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return fallback;
    const std::string& text = found->second;
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error == std::errc::invalid_argument || stop != end)
      throw OptionError(name + ": not a whole number: " + Quoted(text));
    if (error == std::errc::result_out_of_range || value < low || value > high)
      throw OptionError(name + ": " + text + " is out of range [" +
                        std::to_string(low) + ", " + std::to_string(high) +
                        "]");
    return value;
  }
  // The same, as the decimal text a bench plugin's setting takes.
  std::string IntegerText(const std::string& name, int64_t fallback,
                          int64_t low, int64_t high) const {
    return std::to_string(Integer(name, fallback, low, high));
  }
  const std::vector<std::string>& words() const { return words_; }

 private:
  static std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
  }
  static std::string Shown(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
  }

  std::vector<std::string> words_;
  std::map<std::string, std::string> values_;
};

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_OPTIONS_H_
