/*
 * Checks the statistics document as printed text. Both tests fill a StatisticsFigures by hand and
 * pass it through Compact, which builds the tree and prints it. The first compares the whole
 * output, with queue, supervisor and first-plugin figures that differ within their element, so
 * that a swapped pair shows up. The second leaves nearly everything at its default to see which
 * elements disappear.
 */
#include "settings/statistics_document.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdint>
#include <string>

using namespace vz;

namespace {

std::string Compact(const StatisticsFigures& figures) {
  TiXmlDocument document;
  BuildStatisticsDocument(figures, document);
  TiXmlPrinter printer;
  // Stream printing leaves out indentation and line breaks, so the expected text can be one run of
  // string literals.
  printer.SetStreamPrinting();
  document.Accept(&printer);
  return printer.Str();
}

TEST(StatisticsDocument, PrintsEveryFigureInItsPlace) {
  StatisticsFigures figures;
  figures.time = 1798848000;
  figures.version = "19.09.1.0";
  figures.uptimeMs = 61234;
  figures.intervalMs = 10000;
  figures.queue = {3, 17, 4096, 5};
  figures.consoleLinesDropped = 2;
  // 0xC0000000 is 3221225472, beyond a signed 32-bit int, so it shows that the limit is not
  // narrowed on its way into the attribute.
  figures.memory = {123456789, 0xC0000000u, true};
  figures.supervisor = {11, 7, 4242, 1337, 1};
  // The second reason holds markup characters and double quotes: TinyXML escapes them and, because
  // of the double quotes, encloses the attribute in single quotes.
  figures.saves = {{"core.xml", 1798847990, "create error 21 (Is a directory)"},
                   {"plugins.xml", 1798847991, "a <b> & \"c\""}};
  StatisticsFigures::Plugin first;
  first.id = 0x10000;
  first.name = "echo";
  first.file = "echo.so";
  first.posted = 1;
  first.refusedBound = 2;
  first.refusedThrottling = 3;
  first.deliveries = 4;
  first.blocksKept = 5;
  first.writes = 6;
  first.writeTimeUs = 7;
  first.writeLongestUs = 8;
  first.stalls = 9;
  first.packetsForwarded = 10;
  first.sends = 11;
  StatisticsFigures::Plugin second;
  second.id = 0x80010000u;  // printed signed, as every identifier
  // Byte 0x01 is not allowed in XML 1.0, so the expected name holds the four visible characters
  // \x01 instead.
  second.name = "odd\x01";
  second.file = "odd\x01.so";
  // The largest counter has 20 digits. The counters left unset on this plugin must still be
  // printed, as 0.
  second.posted = UINT64_MAX;
  figures.plugins = {first, second};

  EXPECT_EQ(
      Compact(figures),
      "<?xml ?><kDVR><Statistics ID=\"-2147483648\" Time=\"1798848000\" "
      "Version=\"19.09.1.0\" UptimeMs=\"61234\" IntervalMs=\"10000\">"
      "<Queue Events=\"3\" EventsHighest=\"17\" Bytes=\"4096\" Dropped=\"5\" />"
      "<Console LinesDropped=\"2\" />"
      "<Memory HeapBytes=\"123456789\" LimitBytes=\"3221225472\" "
      "Throttling=\"1\" />"
      "<Supervisor PacketsReceived=\"11\" PacketsSent=\"7\" "
      "BytesReceived=\"4242\" BytesSent=\"1337\" SendsRefused=\"1\" />"
      "<Save File=\"core.xml\" Time=\"1798847990\" "
      "Reason=\"create error 21 (Is a directory)\" />"
      "<Save File=\"plugins.xml\" Time=\"1798847991\" "
      "Reason='a &lt;b&gt; &amp; &quot;c&quot;' />"
      "<Plugin ID=\"65536\" Name=\"echo\" File=\"echo.so\" Posted=\"1\" "
      "RefusedBound=\"2\" RefusedThrottling=\"3\" Deliveries=\"4\" "
      "BlocksKept=\"5\" Writes=\"6\" WriteTimeUs=\"7\" WriteLongestUs=\"8\" "
      "Stalls=\"9\" PacketsForwarded=\"10\" Sends=\"11\" />"
      "<Plugin ID=\"-2147418112\" Name=\"odd\\x01\" File=\"odd\\x01.so\" "
      "Posted=\"18446744073709551615\" RefusedBound=\"0\" "
      "RefusedThrottling=\"0\" Deliveries=\"0\" BlocksKept=\"0\" "
      "Writes=\"0\" WriteTimeUs=\"0\" WriteLongestUs=\"0\" Stalls=\"0\" "
      "PacketsForwarded=\"0\" Sends=\"0\" />"
      "</Statistics></kDVR>");
}

TEST(StatisticsDocument, WithoutPluginsOrFailedSavesHoldsTheCoreAlone) {
  StatisticsFigures figures;
  figures.version = "1";
  const std::string text = Compact(figures);
  EXPECT_EQ(text.find("<Save"), std::string::npos);
  EXPECT_EQ(text.find("<Plugin"), std::string::npos);
  // The closing tags follow Supervisor directly, which proves that no child comes after it.
  EXPECT_NE(text.find("<Supervisor PacketsReceived=\"0\" PacketsSent=\"0\" "
                      "BytesReceived=\"0\" BytesSent=\"0\" SendsRefused=\"0\" "
                      "/></Statistics></kDVR>"),
            std::string::npos)
      << text;
}

}  // namespace
