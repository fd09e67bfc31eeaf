// Settings files and the documents the core publishes to plugins.
#include "core/vuzozor.h"

void vuzozor::ReadSettings() {}

void vuzozor::WriteCoreSettings() {}

void vuzozor::PublishDocument(const TiXmlDocument& document, uint32_t kinds) {
  (void)document;
  (void)kinds;
}

void vuzozor::PublishMemoryStatus() {}

void vuzozor::WritePluginReport() {}
