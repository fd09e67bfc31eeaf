/*
 * Turns one snapshot of figures into an XML tree. BuildStatisticsDocument fills a local Statistics
 * element, first its attributes and then its children, and places it under the root only when it
 * is complete. TinyXML's InsertEndChild stores a copy of what it is given, so each element has to
 * be finished before it is inserted: a later change to the local object would not reach the
 * document. 64-bit figures go through SetNumber or SetSigned, and free text through XmlSafeText.
 */
#include "settings/statistics_document.h"

#include <tinyxml.h>
#include <vuzozor/plugin_api.h>

#include "xml/root_element.h"
#include "xml/xml_safe_text.h"

namespace vz {

namespace {

// TinyXML sets only int attributes itself; counters are 64-bit unsigned.
void SetNumber(TiXmlElement& element, const char* name, uint64_t value) {
  element.SetAttribute(name, std::to_string(value));
}

// Times are signed; through SetNumber a time of -1 would come out as 18446744073709551615.
void SetSigned(TiXmlElement& element, const char* name, int64_t value) {
  element.SetAttribute(name, std::to_string(value));
}

}  // namespace

void BuildStatisticsDocument(const StatisticsFigures& figures,
                             TiXmlDocument& document) {
  TiXmlElement statistics("Statistics");
  statistics.SetAttribute("ID", static_cast<int32_t>(VZ_CORE_MODULE_ID));
  SetSigned(statistics, "Time", figures.time);
  statistics.SetAttribute("Version", XmlSafeText(figures.version));
  SetNumber(statistics, "UptimeMs", figures.uptimeMs);
  SetNumber(statistics, "IntervalMs", figures.intervalMs);

  TiXmlElement queue("Queue");
  SetNumber(queue, "Events", figures.queue.events);
  SetNumber(queue, "EventsHighest", figures.queue.highest);
  SetNumber(queue, "Bytes", figures.queue.bytes);
  SetNumber(queue, "Dropped", figures.queue.dropped);
  statistics.InsertEndChild(queue);

  TiXmlElement console("Console");
  SetNumber(console, "LinesDropped", figures.consoleLinesDropped);
  statistics.InsertEndChild(console);

  TiXmlElement memory("Memory");
  SetNumber(memory, "HeapBytes", figures.memory.heapBytes);
  SetNumber(memory, "LimitBytes", figures.memory.limitBytes);
  // Both arms of the conditional are int, so the int overload is used and the attribute reads 1 or
  // 0.
  memory.SetAttribute("Throttling", figures.memory.throttling ? 1 : 0);
  statistics.InsertEndChild(memory);

  const StatisticsFigures::Supervisor& link = figures.supervisor;
  TiXmlElement supervisor("Supervisor");
  SetNumber(supervisor, "PacketsReceived", link.packetsReceived);
  SetNumber(supervisor, "PacketsSent", link.packetsSent);
  SetNumber(supervisor, "BytesReceived", link.bytesReceived);
  SetNumber(supervisor, "BytesSent", link.bytesSent);
  SetNumber(supervisor, "SendsRefused", link.sendsRefused);
  statistics.InsertEndChild(supervisor);

  // Without failed saves this adds nothing, not even an empty element, so a reader must accept
  // zero, one or several Save children; the same holds for Plugin below.
  for (const StatisticsFigures::Save& failed : figures.saves) {
    TiXmlElement save("Save");
    save.SetAttribute("File", XmlSafeText(failed.file));
    SetSigned(save, "Time", failed.time);
    save.SetAttribute("Reason", XmlSafeText(failed.reason));
    statistics.InsertEndChild(save);
  }

  for (const StatisticsFigures::Plugin& counted : figures.plugins) {
    TiXmlElement plugin("Plugin");
    // Identifiers are printed signed, so one with the top bit set is negative: 0x80010000 gives
    // -2147418112.
    plugin.SetAttribute("ID", static_cast<int32_t>(counted.id));
    plugin.SetAttribute("Name", XmlSafeText(counted.name));
    plugin.SetAttribute("File", XmlSafeText(counted.file));
    SetNumber(plugin, "Posted", counted.posted);
    SetNumber(plugin, "RefusedBound", counted.refusedBound);
    SetNumber(plugin, "RefusedThrottling", counted.refusedThrottling);
    SetNumber(plugin, "Deliveries", counted.deliveries);
    SetNumber(plugin, "BlocksKept", counted.blocksKept);
    SetNumber(plugin, "Writes", counted.writes);
    SetNumber(plugin, "WriteTimeUs", counted.writeTimeUs);
    SetNumber(plugin, "WriteLongestUs", counted.writeLongestUs);
    SetNumber(plugin, "Stalls", counted.stalls);
    SetNumber(plugin, "PacketsForwarded", counted.packetsForwarded);
    SetNumber(plugin, "Sends", counted.sends);
    statistics.InsertEndChild(plugin);
  }

  TiXmlElement root(kRootElement);
  root.InsertEndChild(statistics);
  // The declaration has to go in ahead of the root element, since XML allows it only at the very
  // start.
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);
}

}  // namespace vz
