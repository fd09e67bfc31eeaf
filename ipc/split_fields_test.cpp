/*
 * Runs SplitFields over a table of NUL-delimited inputs, with empty fields leading, trailing and
 * alone.
 */
#include "ipc/split_fields.h"

#include <gtest/gtest.h>

using namespace vz;

namespace {

TEST(SplitFields, CutsAtEveryDelimiter) {
  using Fields = std::vector<std::string>;
  struct Case {
    // Inputs with a NUL inside need an explicit length: built from a bare literal, the string
    // would end there.
    std::string bytes;
    Fields fields;
  } cases[] = {
      {std::string("a\0b", 3), {"a", "b"}},
      {"a", {"a"}},
      {std::string("a\0b\0c", 5), {"a", "b", "c"}},
      {std::string("\0b", 2), {"", "b"}},
      {std::string("a\0", 2), {"a", ""}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitFields(c.bytes.data(), c.bytes.size(), '\0'), c.fields)
        << "bytes of length " << c.bytes.size();
  }
}

}  // namespace
