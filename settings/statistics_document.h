// The statistics document: what the core counted, posted to the plugins
// every interval.
#ifndef VZ_SETTINGS_STATISTICS_DOCUMENT_H_
#define VZ_SETTINGS_STATISTICS_DOCUMENT_H_

#include <cstdint>
#include <string>
#include <vector>

class TiXmlDocument;

namespace vz {

// The figures of one document, gathered by the core from its subsystems.
// Counters are totals since the start unless said otherwise.
struct StatisticsFigures {
  int64_t time = 0;  // wall-clock seconds since the epoch
  std::string version;
  uint64_t uptimeMs = 0;
  uint64_t intervalMs = 0;

  struct Queue {
    uint64_t events = 0;   // held now
    uint64_t highest = 0;  // the most held at once since the last document
    uint64_t bytes = 0;    // held now
    uint64_t dropped = 0;
  } queue;
  uint64_t consoleLinesDropped = 0;
  struct Memory {
    uint64_t heapBytes = 0;
    uint64_t limitBytes = 0;
    bool throttling = false;
  } memory;
  struct Supervisor {
    uint64_t packetsReceived = 0;
    uint64_t packetsSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t sendsRefused = 0;
  } supervisor;
  struct Save {
    std::string file;
    int64_t time = 0;
    std::string reason;
  };
  std::vector<Save> saves;  // the last failed save of each file
  struct Plugin {
    uint32_t id = 0;
    std::string name;  // short name
    std::string file;
    uint64_t posted = 0;
    uint64_t refusedBound = 0;
    uint64_t refusedThrottling = 0;
    uint64_t deliveries = 0;
    uint64_t blocksKept = 0;  // now
    uint64_t writes = 0;
    uint64_t writeTimeUs = 0;
    uint64_t writeLongestUs = 0;  // since the last document
    uint64_t stalls = 0;
    uint64_t packetsForwarded = 0;
    uint64_t sends = 0;
  };
  std::vector<Plugin> plugins;  // in plugin-list order
};

// Builds the document of `figures` into `document`, which must be empty:
// an empty declaration, then kDVR holding one Statistics element, its
// attributes and children in the order of the fields above. Any thread.
void BuildStatisticsDocument(const StatisticsFigures& figures,
                             TiXmlDocument& document);

}  // namespace vz

#endif  // VZ_SETTINGS_STATISTICS_DOCUMENT_H_
