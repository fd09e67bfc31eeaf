// The exporter's settings: "prometheus-exporter.xml" in the core's working
// directory, read once at Open. A missing file gives the defaults; a file
// that does not read, or a field that does not make sense, gives one line
// naming the file and the field, and the exporter stays idle.
#ifndef VZ_EXPORTERS_PROMETHEUS_CONFIG_H_
#define VZ_EXPORTERS_PROMETHEUS_CONFIG_H_

#include <cstdint>
#include <string>

namespace vzprom {

inline constexpr char kConfigFile[] = "prometheus-exporter.xml";

struct ExporterConfig {
  // An IPv4 or IPv6 address literal: loopback unless set otherwise. Open
  // refuses IPv6 where civetweb is built without it.
  std::string address = "127.0.0.1";
  int port = 9464;
  // /healthz answers 200 this long after Open without a document.
  uint64_t startGraceMs = 30000;

  // civetweb's listening_ports form: "127.0.0.1:9464", "[::1]:9464".
  std::string ListenOn() const;
};

struct ConfigResult {
  bool ok = false;
  bool missing = false;  // no file: the defaults
  ExporterConfig config;
  std::string error;  // "prometheus-exporter.xml: Listen Port: ..."
};

ConfigResult LoadExporterConfig(const std::string& path);

}  // namespace vzprom

#endif  // VZ_EXPORTERS_PROMETHEUS_CONFIG_H_
