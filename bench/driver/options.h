// "--name value" options of the benchmark driver's commands.
#ifndef VZ_BENCH_DRIVER_OPTIONS_H_
#define VZ_BENCH_DRIVER_OPTIONS_H_

#include <cstdlib>
#include <string>
#include <vector>

namespace vzbench {

class Options {
 public:
  Options(int argc, char** argv) : words_(argv, argv + argc) {}

  std::string Text(const std::string& name, const std::string& fallback) const {
    // Stops one word early so that `i + 1` stays in range: a name given as the last word has no
    // value and yields the fallback. The first occurrence of a name wins.
    for (size_t i = 0; i + 1 < words_.size(); ++i) {
      if (words_[i] == name) return words_[i + 1];
    }
    return fallback;
  }
  // An absent or empty value gives the fallback, but text that atof cannot read gives 0.
  double Number(const std::string& name, double fallback) const {
    const std::string text = Text(name, "");
    return text.empty() ? fallback : std::atof(text.c_str());
  }
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
};

}  // namespace vzbench

#endif  // VZ_BENCH_DRIVER_OPTIONS_H_
