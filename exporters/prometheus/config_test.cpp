/*
 * Runs LoadExporterConfig on real files and checks both the values and the full error texts. The
 * fixture gives each test a scratch directory and a helper that writes a document and loads it
 * back. Separate tests cover an absent file, the example file, partial settings and paths that are
 * not regular files. Bad documents sit in a table that feeds one parameterised test, so a new case
 * needs only a row, and a reworded message in the loader needs the same change here.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vzprom {
namespace {

class ExporterConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/vzpromconfig.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/" + kConfigFile;
  }
  void TearDown() override {
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  ConfigResult Load(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(path_) << text;
    return LoadExporterConfig(path_);
  }
  std::string dir_, path_;
};

TEST_F(ExporterConfigFile, MissingFileGivesLoopbackDefaults) {
  const ConfigResult result = LoadExporterConfig(path_);
  ASSERT_TRUE(result.ok);
  EXPECT_TRUE(result.missing);
  EXPECT_EQ(result.config.ListenOn(), "127.0.0.1:9464");
  EXPECT_EQ(result.config.startGraceMs, 30000u);
}

TEST_F(ExporterConfigFile, ExampleFileHoldsTheDefaults) {
  const ConfigResult result = LoadExporterConfig(
      VZ_EXPORTER_SOURCE_DIR "/prometheus-exporter.example.xml");
  ASSERT_TRUE(result.ok) << result.error;
  // Without this check an example file that was not found would pass, since an absent file also
  // gives the defaults.
  EXPECT_FALSE(result.missing);
  EXPECT_EQ(result.config.ListenOn(), ExporterConfig().ListenOn());
  EXPECT_EQ(result.config.startGraceMs, ExporterConfig().startGraceMs);
}

TEST_F(ExporterConfigFile, ReadsAddressPortAndGrace) {
  ConfigResult result = Load(
      "<PrometheusExporter><Listen Address=\"::1\" Port=\"9100\"/>"
      "<Health StartGraceMs=\"500\"/></PrometheusExporter>");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.config.ListenOn(), "[::1]:9100");
  EXPECT_EQ(result.config.startGraceMs, 500u);
  // Writing again truncates the first document. With no Port here the port is the default 9464,
  // not the 9100 loaded before.
  result = Load(
      "<PrometheusExporter><Listen Address=\"0.0.0.0\"/>"
      "</PrometheusExporter>");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.config.ListenOn(), "0.0.0.0:9464");
}

// A FIFO would hold the core's start until a writer came; a device or a
// folder is no settings file either. Each is refused, unread.
TEST_F(ExporterConfigFile, WhatIsNotARegularFileIsRefusedUnread) {
  // Nobody opens the FIFO for writing, so a loader that opened it in blocking mode would hang here
  // instead of failing.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(LoadExporterConfig(path_).error,
            "prometheus-exporter.xml: file: not a regular file");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // Opening follows the link, so the loader's type check sees the device or the folder itself.
  for (const char* target : {"/dev/zero", "/"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(symlink(target, path_.c_str()), 0);
    const ConfigResult result = LoadExporterConfig(path_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "prometheus-exporter.xml: file: not a regular file");
    // symlink fails when the path exists, so the link has to go before the next round.
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// One row: the suffix of the test's name, the file's text and the whole error expected.
struct Bad {
  const char* name;
  const char* text;
  const char* error;
};

// Lets GoogleTest show the row's name in its output instead of the struct's raw bytes.
void PrintTo(const Bad& bad, std::ostream* os) { *os << bad.name; }

class BadExporterConfig : public ExporterConfigFile,
                          public ::testing::WithParamInterface<Bad> {};

TEST_P(BadExporterConfig, NamesTheFieldAndWhy) {
  const ConfigResult result = Load(GetParam().text);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, GetParam().error);
}

// TooDeep leaves its elements unclosed and still gets the message about depth, because the shape
// check runs before the parse. NotXml passes that check and gets TinyXML's own message, with the
// row in the field's place.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadExporterConfig,
    ::testing::Values(
        Bad{"PortWord",
            "<PrometheusExporter><Listen Port=\"abc\"/></PrometheusExporter>",
            "prometheus-exporter.xml: Listen Port: \"abc\" is not a number "
            "from 1 to 65535"},
        Bad{"PortZero",
            "<PrometheusExporter><Listen Port=\"0\"/></PrometheusExporter>",
            "prometheus-exporter.xml: Listen Port: \"0\" is not a number "
            "from 1 to 65535"},
        Bad{"HostName",
            "<PrometheusExporter><Listen "
            "Address=\"localhost\"/></PrometheusExporter>",
            "prometheus-exporter.xml: Listen Address: \"localhost\" is not "
            "an IPv4 or IPv6 address"},
        Bad{"UnknownAttribute",
            "<PrometheusExporter><Listen Host=\"x\"/></PrometheusExporter>",
            "prometheus-exporter.xml: Listen Host: unknown attribute"},
        Bad{"UnknownElement", "<PrometheusExporter><Tls/></PrometheusExporter>",
            "prometheus-exporter.xml: Tls: unknown element"},
        Bad{"OtherRoot", "<MqttBridge/>",
            "prometheus-exporter.xml: file: the root element is not "
            "PrometheusExporter"},
        Bad{"TooDeep",
            "<PrometheusExporter><a><a><a><a><a><a><a><a><a><a><a><a><a><a>"
            "<a><a><a><a><a><a></PrometheusExporter>",
            "prometheus-exporter.xml: file: elements nested more than 8 "
            "levels deep"},
        Bad{"NotXml", "<PrometheusExporter><Listen Port=\"1\"></Prometheus",
            "prometheus-exporter.xml: line 1: Error reading end tag."}),
    [](const ::testing::TestParamInfo<Bad>& info) {
      // GoogleTest takes only letters, digits and underscores here, and each name must be unique.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vzprom
