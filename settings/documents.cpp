// Documents the core hands to its plugins as events.
#include <ctime>

#include <tinyxml.h>

#include "core/vuzozor.h"

// Serialises the document and hands it to CorePluginEventEntry as one event. The event points into
// the printer's own buffer, which is valid only until this function returns.
void vuzozor::PublishDocument(const TiXmlDocument& document, uint32_t kinds) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);

  _EventParmsIn event{};
  event.size = sizeof event;
  event.version = 1;
  // Size leaves out the terminating null, so the length covers the text alone.
  event.length = static_cast<uint32_t>(printer.Size());
  event.data = const_cast<char*>(printer.CStr());
  event.source = VZ_CORE_MODULE_ID;
  event.kinds = kinds;
  event.class_ = VZ_CLASS_DOCUMENT;
  _EventParmsOut result{};
  result.size = sizeof result;
  result.version = 1;
  CorePluginEventEntry(&event, &result);
}

// REQUIRES: ioThread (the monitor).
void vuzozor::PublishMemoryStatus() {
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int32_t>(VZ_CORE_MODULE_ID));
  memory.SetAttribute("Throttling", throttlingActive.load() ? 1 : 0);
  memory.SetAttribute("Time", static_cast<int32_t>(std::time(nullptr)));
  TiXmlElement root("kDVR");
  // InsertEndChild stores a copy, so each element must be complete before it goes into its parent:
  // memory into root, then root into the document.
  root.InsertEndChild(memory);
  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);
  PublishDocument(document, VZ_KIND_3);
}
