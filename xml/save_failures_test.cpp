/*
 * Checks the failure table by itself, then through an atomic save that is handed the table in its
 * environment.
 */
#include "xml/save_failures.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "xml/atomic_save.h"
#include "xml/xml_document.h"

using namespace vz;

namespace {

TEST(SaveFailures, KeepsTheLastFailureOfEachFileWithinItsBounds) {
  SaveFailures failures;
  failures.Record("core.xml", 10, "first");
  failures.Record("plugins.xml", 11, "other");
  failures.Record("core.xml", 12, std::string(2000, 'x'));
  const std::vector<SaveFailures::Failure> kept = failures.Snapshot();
  // The second core.xml record replaced the first in place, so it stays ahead of plugins.xml.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].file, "core.xml");
  EXPECT_EQ(kept[0].time, 12);
  EXPECT_EQ(kept[0].reason, std::string(SaveFailures::kReasonBytes, 'x'));
  EXPECT_EQ(kept[1].file, "plugins.xml");

  // Here i runs from 2 to 18, which gives 17 new names: 14 fill the table to 16 and 3 are dropped.
  for (std::size_t i = kept.size(); i < SaveFailures::kFiles + 3; ++i) {
    failures.Record("f" + std::to_string(i), 1, "r");
  }
  EXPECT_EQ(failures.Snapshot().size(), SaveFailures::kFiles);
  EXPECT_EQ(failures.dropped(), 3u);
}

TEST(SaveFailures, AFailedAtomicSaveIsNotedWithItsMessage) {
  SaveFailures failures;
  XmlDocument document;
  document.InsertEndChild(TiXmlElement("kDVR"));
  // Creating a file in a missing directory fails with ENOENT, the 2 in the expected reason.
  const std::string name = "/nonexistent-directory-of-a-test/core.xml";
  EXPECT_FALSE(SaveFileAtomic(document, name, {.saveFailures = &failures}));
  const std::vector<SaveFailures::Failure> kept = failures.Snapshot();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].file, name);
  EXPECT_EQ(kept[0].reason, "create error 2 (No such file or directory)");
  EXPECT_GT(kept[0].time, 0);
}

}  // namespace
