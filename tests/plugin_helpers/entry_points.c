/* Sources that must not compile, one per VZ_CASE, and one that must
 * (VZ_CASE_good): compile_checks.sh builds each as C and as C++. */
#include <vuzozor/plugin.h>

static vz_plugin plugin;

#if defined(VZ_CASE_good) || defined(VZ_CASE_misspelt_export)
VZ_ENTRY(Load)(void* in, void* out) {
  return vz_plugin_load(&plugin, in, out, 0x00210000u);
}
VZ_ENTRY(Write)(void* in, void* out) {
  (void)in;
  (void)out;
  return vz_log(&plugin, VZ_LEVEL_INFO, "%u", 1u);
}
#ifdef __cplusplus
vuzozor::Plugin cxxPlugin;
VZ_ENTRY(Open)(void*, void*) {
  return cxxPlugin.Guard("Open", [] { return cxxPlugin.Log(25, "%d", 1); });
}
#endif
#endif

#if defined(VZ_CASE_misspelt_entry) /* load for Load */
VZ_ENTRY(load)(void* in, void* out) {
  return vz_plugin_load(&plugin, in, out, 0x00210000u);
}
#elif defined(VZ_CASE_typed_blocks) /* the blocks' own types */
VZ_ENTRY(Load)(_LoadParmsIn* in, _LoadParmsOut* out) {
  return vz_plugin_load(&plugin, in, out, 0x00210000u);
}
#elif defined(VZ_CASE_one_parameter)
VZ_ENTRY(Close)(void* in) {
  (void)in;
  return 0;
}
#elif defined(VZ_CASE_wrong_result)
VZ_EXPORT int64_t Open(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
#elif defined(VZ_CASE_extra_parameter)
VZ_EXPORT int32_t IOCTL(void* in, void* out, uint32_t code) {
  (void)in;
  (void)out;
  return (int32_t)code;
}
#elif defined(VZ_CASE_static_entry)      /* never exported */
static int32_t Read(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
int32_t (*read_entry)(void*, void*) = Read;
#elif defined(VZ_CASE_bad_format)        /* -Werror=format */
VZ_ENTRY(Unload)(void* in, void* out) {
  (void)in;
  (void)out;
  return vz_log(&plugin, VZ_LEVEL_INFO, "%s", 5);
}
#elif defined(VZ_CASE_bad_member_format) /* the C++ member's check */
#ifdef __cplusplus
vuzozor::Plugin cxxPlugin;
VZ_ENTRY(Unload)(void*, void*) { return cxxPlugin.Log(25, "%s", 5); }
#else
VZ_ENTRY(Unload)(void* in, void* out) {
  (void)in;
  (void)out;
  return vz_log(&plugin, VZ_LEVEL_INFO, "%d", "5");
}
#endif
#elif defined(VZ_CASE_misspelt_export) /* VZ_ENTRY(Seek) with a typo */
VZ_ENTRY(Seak)(void* in, void* out) {
  (void)in;
  (void)out;
  return 0;
}
#endif
