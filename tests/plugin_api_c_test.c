/* The plugin header compiles as plain C and its blocks are usable from C. */
#include <vuzozor/plugin_api.h>

VZ_EXPORT int32_t Load(void* in, void* out);

int32_t Load(void* in, void* out) {
  _LoadParmsIn* load = (_LoadParmsIn*)in;
  _LoadParmsOut* result = (_LoadParmsOut*)out;
  _EventParmsIn event = {0};
  _EventParmsOut answer = {0};
  event.size = sizeof event;
  event.version = 1;
  event.source = 0x00010000u;
  event.kinds = VZ_KIND_3;
  event.class_ = 0;
  answer.size = sizeof answer;
  answer.version = 1;
  load->eventEntry(&event, &answer);
  result->pluginId = 0x00010000u;
  result->wantsEvents = 1;
  return answer.result;
}
