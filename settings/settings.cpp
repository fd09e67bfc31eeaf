// product.xml and core.xml.
#include "core/vuzozor.h"

void vuzozor::ReadSettings() {}

void vuzozor::WriteCoreSettings() {}
