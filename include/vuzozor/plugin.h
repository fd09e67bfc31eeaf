/*
 * plugin.h: helpers for writing a plugin, on top of plugin_api.h.
 *
 * Header only, plain C99 and C++: static inline functions that fill the
 * blocks of plugin_api.h and call the core through the `eventEntry` a plugin
 * receives in Load. Nothing here changes the binary interface; a plugin may
 * mix these helpers with blocks of its own.
 *
 * 1. The plugin context. A plugin keeps one `vz_plugin` in static storage
 *    (a plugin of several files defines it in one and declares it extern in
 *    the others) and fills it in Load with vz_plugin_load(), which also
 *    writes the identifier into Load's out-block; call it before Load logs.
 *    It is written once, on the core's main thread, before the core starts
 *    any thread for the plugin or calls any other entry point of it, and
 *    only read afterwards, so every helper may take it from any thread
 *    without a lock. Do not write it again.
 *
 * 2. Outcomes. Every helper that calls the core returns the call's outcome,
 *    a VZ_RESULT_* value (0 done, 1 refused, -1 out of memory, 3..5 from the
 *    admission gate): the `result` word, or -1 when the entry returned -1
 *    and left `result` alone. A helper given a context that was never
 *    loaded, or arguments the core would misread (below), calls nothing
 *    and returns VZ_RESULT_REFUSED.
 *
 * 3. Entry points. plugin.h declares all eight entry points. Define them
 *    with VZ_ENTRY(Name)(void* in, void* out) { ... }: a misspelt name or
 *    a parameter list of another form is a compile error, in C and in C++.
 *
 * 4. In C++, vuzozor::Plugin is a vz_plugin with the same helpers as
 *    members, and Plugin::Guard() keeps exceptions inside an entry point:
 *    it logs what() through the core and returns an error instead.
 *
 * 5. A description. VZ_PLUGIN_DESCRIPTION(...) exports, once per plugin, a
 *    constant vz_plugin_description: its name, version, a one-line text and
 *    the kinds and classes of the events it posts and takes. The inspector
 *    shows it; the core never looks it up, so it is optional and changes
 *    nothing of how the plugin is loaded or called.
 */
#ifndef VZ_PLUGIN_H_
#define VZ_PLUGIN_H_

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vuzozor/plugin_api.h>

#ifdef __cplusplus
#define VZ_NOEXCEPT noexcept
#define VZ_CAST(type, value) static_cast<type>(value)
extern "C" {
#else
#define VZ_NOEXCEPT
#define VZ_CAST(type, value) ((type)(value))
#endif

/* ---- Entry points -------------------------------------------------------
 * VZ_ENTRY(Load)(void* in, void* out) { ... } defines the exported Load.
 * Each name expands through a macro of its own, so that VZ_ENTRY(load)
 * names an unknown type, and the prototypes below make any other parameter
 * or result type a conflicting declaration. */
#define VZ_ENTRY(name) VZ_ENTRY_IS_##name name
#define VZ_ENTRY_IS_Load VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Unload VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Open VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Close VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Read VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Write VZ_EXPORT int32_t
#define VZ_ENTRY_IS_Seek VZ_EXPORT int32_t
#define VZ_ENTRY_IS_IOCTL VZ_EXPORT int32_t

/* in: _LoadParmsIn, out: _LoadParmsOut. Required. Main thread. */
VZ_EXPORT int32_t Load(void* in, void* out);
/* in: _UnloadParmsIn, out: _UnloadParmsOut. Main thread. */
VZ_EXPORT int32_t Unload(void* in, void* out);
/* in: _OpenParmsIn, out: _OpenParmsOut. Main thread. */
VZ_EXPORT int32_t Open(void* in, void* out);
/* in: _CloseParmsIn, out: _CloseParmsOut. Main thread. */
VZ_EXPORT int32_t Close(void* in, void* out);
/* in: _ReadParmsIn, out: _ReadParmsOut. Reader or carrier thread. */
VZ_EXPORT int32_t Read(void* in, void* out);
/* in: _WriteParmsIn, out: _WriteParmsOut. Main thread. */
VZ_EXPORT int32_t Write(void* in, void* out);
/* Looked up, never called. */
VZ_EXPORT int32_t Seek(void* in, void* out);
/* in: _IoctlParmsIn, out: _IoctlParmsOut. Code 1 on the worker thread,
 * code 2 on the main thread, code 4 on the core's I/O thread. */
VZ_EXPORT int32_t IOCTL(void* in, void* out);

/* ---- The description ----------------------------------------------------
 * In one source file of the plugin, at file scope:
 *
 *   VZ_PLUGIN_DESCRIPTION("hello", "1.0", "Counts the heartbeat's beats",
 *                         VZ_POSTS(VZ_EVENT(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT)),
 *                         VZ_TAKES(VZ_EVENT(VZ_KIND_STATUS, 0x100u)));
 *
 * VZ_POSTS() and VZ_TAKES() hold any number of VZ_EVENT(kinds, class),
 * none included. It defines the exported constant VZ_DESCRIPTION_SYMBOL
 * (declared below, so that it has C linkage and default visibility in C++
 * and with -fvisibility=hidden too), whose pointers all point into the
 * plugin's own read-only data; the core never looks it up. A reader
 * takes `size` bytes of it and ignores members past those it knows, so
 * later versions may append members. The texts are NUL-terminated, the
 * inspector shows at most VZ_DESCRIPTION_TEXT_MAX bytes of each and at most
 * VZ_DESCRIPTION_EVENTS_MAX events of each list. */
typedef struct vz_event_type {
  uint32_t kinds;  /* 0: kind bits, as in _EventParmsIn.kinds */
  uint32_t class_; /* 4: class bits, as in _EventParmsIn.class_ */
} vz_event_type;

/* Offsets 32-bit/64-bit; 32 bytes, 56 bytes. A text may be NULL. */
typedef struct vz_plugin_description {
  uint32_t size;              /* 0/0: sizeof (vz_plugin_description) */
  uint32_t postCount;         /* 4/4: entries of `posts` */
  uint32_t takeCount;         /* 8/8: entries of `takes` */
  const char* name;           /* 12/16: the plugin's name, "hello" */
  const char* version;        /* 16/24: its version, "1.0" */
  const char* summary;        /* 20/32: what it does, in one line */
  const vz_event_type* posts; /* 24/40: the events it posts */
  const vz_event_type* takes; /* 28/48: the events it wants delivered */
} vz_plugin_description;

#define VZ_DESCRIPTION_SYMBOL VuzozorDescription
#define VZ_DESCRIPTION_SYMBOL_NAME "VuzozorDescription"
#define VZ_DESCRIPTION_TEXT_MAX 256u
#define VZ_DESCRIPTION_EVENTS_MAX 64u

extern const vz_plugin_description VZ_DESCRIPTION_SYMBOL
    __attribute__((visibility("default")));

#ifdef __cplusplus
#define VZ_DESCRIPTION_WORD(value) static_cast<uint32_t>(value)
#else
#define VZ_DESCRIPTION_WORD(value) ((uint32_t)(value))
#endif
#define VZ_EVENT(kinds, event_class) \
  { VZ_DESCRIPTION_WORD(kinds), VZ_DESCRIPTION_WORD(event_class) }
#define VZ_POSTS(...) __VA_ARGS__
#define VZ_TAKES(...) __VA_ARGS__

/* Each list starts with an unused entry, so that an empty one is still a
 * valid array; the description points past it. */
#define VZ_PLUGIN_DESCRIPTION(name, version, summary, posts, takes)            \
  static const vz_event_type vz_description_posts_[] = {{0, 0}, posts};        \
  static const vz_event_type vz_description_takes_[] = {{0, 0}, takes};        \
  const vz_plugin_description VZ_DESCRIPTION_SYMBOL = {                        \
      VZ_DESCRIPTION_WORD(sizeof(vz_plugin_description)),                      \
      VZ_DESCRIPTION_WORD(                                                     \
          sizeof vz_description_posts_ / sizeof vz_description_posts_[0] - 1), \
      VZ_DESCRIPTION_WORD(                                                     \
          sizeof vz_description_takes_ / sizeof vz_description_takes_[0] - 1), \
      name,                                                                    \
      version,                                                                 \
      summary,                                                                 \
      vz_description_posts_ + 1,                                               \
      vz_description_takes_ + 1}

/* ---- Match values and subscriptions --------------------------------------
 * A queued event of class c reaches a plugin when the subscription word of
 * one of the event's kind bits holds every bit of VZ_DELIVERY_MATCH(c):
 * class bits 24..30 move up one place and bit 31 is dropped, so bit 24 of
 * the value is always 0. A direct request uses VZ_DIRECT_MATCH(c): class
 * bits 24..31 move down one place, so bit 31 is always 0. Both are constant
 * expressions. */
#define VZ_DELIVERY_MATCH(c) (((c)&0x00FFFFFFu) | (((c)&0x7F000000u) << 1))
#define VZ_DIRECT_MATCH(c) (((c)&0x00FFFFFFu) | (((c)&0xFF000000u) >> 1))

/* A word holding every bit a delivery match value can have: every queued
 * event of its kind. (0xFFFFFFFF also sets bit 24, which no event uses.) */
#define VZ_SUBSCRIBE_ALL 0xFEFFFFFFu
/* The same for direct requests, whose match values may have bit 24 but never
 * bit 31: every direct request of its kind. */
#define VZ_SUBSCRIBE_ALL_DIRECT 0x7FFFFFFFu

static inline uint32_t vz_delivery_match(uint32_t event_class) VZ_NOEXCEPT {
  return VZ_DELIVERY_MATCH(event_class);
}

static inline uint32_t vz_direct_match(uint32_t event_class) VZ_NOEXCEPT {
  return VZ_DIRECT_MATCH(event_class);
}

/* The index in _LoadParmsOut.subscriptionMasks of the one kind bit `kind`,
 * or -1 when `kind` is not exactly one of the nine kind bits. */
static inline int vz_subscription_index(uint32_t kind) VZ_NOEXCEPT {
  static const uint32_t kinds[VZ_KIND_COUNT] = {VZ_KIND_TABLE};
  int i;
  for (i = 0; i < VZ_KIND_COUNT; ++i) {
    if (kinds[i] == kind) return i;
  }
  return -1;
}

/* In Load: adds the bits of `word` to the subscription word of every kind
 * bit in `kinds` (other bits of `kinds` are ignored). Words only grow: two
 * calls for one kind give a word with both values' bits. The word of
 * VZ_KIND_CLOSE_KEY is also the close key (plugin_api.h, point 7). */
static inline void vz_subscribe(_LoadParmsOut* info, uint32_t kinds,
                                uint32_t word) VZ_NOEXCEPT {
  static const uint32_t table[VZ_KIND_COUNT] = {VZ_KIND_TABLE};
  int i;
  for (i = 0; i < VZ_KIND_COUNT; ++i) {
    if ((kinds & table[i]) != 0) info->subscriptionMasks[i] |= word;
  }
}

/* In Load: sets the close key, the subscription word of VZ_KIND_CLOSE_KEY.
 * Plugins are closed and unloaded highest key first. */
static inline void vz_set_close_key(_LoadParmsOut* info,
                                    uint32_t key) VZ_NOEXCEPT {
  info->subscriptionMasks[5] = key;
}

/* ---- The plugin context ------------------------------------------------- */
typedef struct vz_plugin {
  PluginEventEntry entry; /* `eventEntry` of Load; NULL until loaded */
  uint32_t id;            /* the plugin's `pluginId`, the source it posts as */
} vz_plugin;

/* In Load: keeps the core's entry and the identifier `id` in `plugin` and
 * writes `id` into Load's out-block. Returns 0, or VZ_RESULT_REFUSED for a
 * missing block or entry, identifier 0 (its posts would be direct requests)
 * or the core's own; Load then returns that value and the core rejects the
 * plugin:  return vz_plugin_load(&plugin, in, out, MY_ID); */
static inline int32_t vz_plugin_load(vz_plugin* plugin, const void* in,
                                     void* out, uint32_t id) VZ_NOEXCEPT {
  const _LoadParmsIn* load = VZ_CAST(const _LoadParmsIn*, in);
  if (plugin == NULL) return VZ_RESULT_REFUSED;
  plugin->entry = NULL;
  plugin->id = 0;
  if (load == NULL || load->eventEntry == NULL || out == NULL || id == 0 ||
      id == VZ_CORE_MODULE_ID) {
    return VZ_RESULT_REFUSED;
  }
  plugin->entry = load->eventEntry;
  plugin->id = id;
  VZ_CAST(_LoadParmsOut*, out)->pluginId = id;
  return VZ_RESULT_DONE;
}

/* ---- Calling the core ---------------------------------------------------- */

/* An event block from this plugin: zeroed, size and version set, `source`
 * the plugin's identifier. Fill in more (stream, level, admit, the free
 * bytes) and hand it to vz_call(), as often as you like. */
static inline void vz_event_init(const vz_plugin* plugin, _EventParmsIn* event,
                                 uint32_t kinds, uint32_t event_class,
                                 const void* data,
                                 uint32_t length) VZ_NOEXCEPT {
  memset(event, 0, sizeof *event);
  event->size = VZ_CAST(uint32_t, sizeof *event);
  event->version = 1;
  event->length = length;
  memcpy(&event->data, &data, sizeof data); /* the core only reads it */
  event->source = plugin->id;
  event->kinds = kinds;
  event->class_ = event_class;
}

/* Hands `event` to the core as it stands and returns the outcome. The core
 * reads the block during the call only; it neither keeps nor changes it. */
static inline int32_t vz_call(const vz_plugin* plugin,
                              _EventParmsIn* event) VZ_NOEXCEPT {
  _EventParmsOut out;
  int32_t status;
  if (plugin->entry == NULL) return VZ_RESULT_REFUSED;
  out.size = VZ_CAST(uint32_t, sizeof out);
  out.version = 1;
  out.result = VZ_RESULT_DONE; /* a level-0 log line leaves it alone */
  status = plugin->entry(event, &out);
  return out.result != VZ_RESULT_DONE ? out.result : status;
}

/* True for the three whole `kinds` values that select an operation instead
 * of an event: posting them would release, send or cancel. */
static inline int vz_kinds_is_operation(uint32_t kinds) VZ_NOEXCEPT {
  return kinds == VZ_KINDS_RELEASE || kinds == VZ_KINDS_SEND ||
         kinds == VZ_KINDS_CANCEL;
}

/* vz_post posts an event of `kinds` and `event_class` with `length` bytes
 * at `data` (or none: NULL, 0). The core copies the bytes before it
 * returns, so a stack buffer will do. Refused without a call: an
 * operation's `kinds` value, or bytes without an address.
 *
 * vz_post_stream does the same from a carrier thread (a Read with data), on
 * `stream`: the core refuses it (1) on any other thread or for a cancelled
 * stream, and waits while this thread's previous block on a stream is
 * still held. */
static inline int32_t vz_post_stream(const vz_plugin* plugin, uint32_t stream,
                                     uint32_t kinds, uint32_t event_class,
                                     const void* data,
                                     uint32_t length) VZ_NOEXCEPT {
  _EventParmsIn event;
  if (vz_kinds_is_operation(kinds) || (data == NULL && length != 0)) {
    return VZ_RESULT_REFUSED;
  }
  vz_event_init(plugin, &event, kinds, event_class, data, length);
  event.stream = stream;
  return vz_call(plugin, &event);
}

static inline int32_t vz_post(const vz_plugin* plugin, uint32_t kinds,
                              uint32_t event_class, const void* data,
                              uint32_t length) VZ_NOEXCEPT {
  return vz_post_stream(plugin, 0, kinds, event_class, data, length);
}

/* Logs `text` at `level` (VZ_LEVEL_*): the core prints it and, unless the
 * level is 0, delivers it to the plugins that subscribe to log events, this
 * one included. At most 511 bytes of one line are kept. */
static inline int32_t vz_log_text(const vz_plugin* plugin, int32_t level,
                                  const char* text) VZ_NOEXCEPT {
  _EventParmsIn event;
  if (text == NULL) return VZ_RESULT_REFUSED;
  vz_event_init(plugin, &event, VZ_KIND_LOG, VZ_CLASS_LOG_EVENT, text,
                VZ_CAST(uint32_t, strlen(text) + 1));
  event.level = level;
  return vz_call(plugin, &event);
}

/* vz_log_text() of a printf-style text, cut to 511 bytes. */
static inline int32_t vz_vlog(const vz_plugin* plugin, int32_t level,
                              const char* format, va_list args) VZ_NOEXCEPT
    __attribute__((format(printf, 3, 0)));
static inline int32_t vz_vlog(const vz_plugin* plugin, int32_t level,
                              const char* format, va_list args) VZ_NOEXCEPT {
  char text[512];
  if (format == NULL || vsnprintf(text, sizeof text, format, args) < 0) {
    return VZ_RESULT_REFUSED;
  }
  return vz_log_text(plugin, level, text);
}

static inline int32_t vz_log(const vz_plugin* plugin, int32_t level,
                             const char* format, ...) VZ_NOEXCEPT
    __attribute__((format(printf, 3, 4)));
static inline int32_t vz_log(const vz_plugin* plugin, int32_t level,
                             const char* format, ...) VZ_NOEXCEPT {
  int32_t result;
  va_list args;
  va_start(args, format);
  result = vz_vlog(plugin, level, format, args);
  va_end(args);
  return result;
}

/* Hands `block`, `length` bytes of malloc() memory, to the core, which
 * writes it to the supervisor as it stands (no header of its own) and frees
 * it. The block is the core's from the call on, whatever the outcome: it is
 * freed also when refused (no pipe, a failed earlier write, no bytes). */
static inline int32_t vz_send(const vz_plugin* plugin, void* block,
                              uint32_t length) VZ_NOEXCEPT {
  _EventParmsIn event;
  if (plugin->entry == NULL) {
    free(block);
    return VZ_RESULT_REFUSED;
  }
  vz_event_init(plugin, &event, VZ_KINDS_SEND, 0, block, length);
  return vz_call(plugin, &event);
}

/* vz_send() of a copy of `length` bytes at `data`, which stay the caller's.
 * VZ_RESULT_NO_MEMORY when there is no memory for the copy. */
static inline int32_t vz_send_copy(const vz_plugin* plugin, const void* data,
                                   uint32_t length) VZ_NOEXCEPT {
  void* block;
  if (data == NULL || length == 0) return VZ_RESULT_REFUSED;
  block = malloc(length);
  if (block == NULL) return VZ_RESULT_NO_MEMORY;
  memcpy(block, data, length);
  return vz_send(plugin, block, length);
}

/* ---- Supervisor packets and replies -------------------------------------
 * A packet from the supervisor (IOCTL code VZ_IOCTL_PACKET: `data` points
 * at it, `length` is its size) starts with this header; a reply starts with
 * the same header and is sent with vz_reply() (plugin_api.h, point 6). */
typedef struct vz_packet_header {
  uint32_t length; /* the whole packet, header included: 16 to 65536 */
  uint32_t target; /* bits 20..31: the plugin number it is addressed to */
  uint32_t type;   /* 7 identity and 8 stop never reach a plugin */
  uint32_t tag;    /* not read by the core: free for the two ends */
} vz_packet_header;

#define VZ_PACKET_HEADER_SIZE 16u
#define VZ_PACKET_IDENTITY 7u
#define VZ_PACKET_STOP 8u

/* Reads the header of the supervisor packet in a VZ_IOCTL_PACKET request
 * into `header` (by copy: the packet need not be aligned). Returns 1, or 0
 * when `request` is no packet request or holds fewer than 16 bytes. */
static inline int vz_packet_header_of(const _IoctlParmsIn* request,
                                      vz_packet_header* header) VZ_NOEXCEPT {
  if (request == NULL || request->code != VZ_IOCTL_PACKET ||
      request->data == NULL || request->length < VZ_PACKET_HEADER_SIZE) {
    return 0;
  }
  memcpy(header, request->data, VZ_PACKET_HEADER_SIZE);
  return 1;
}

/* Sends the reply to the packet whose header is `request`: a new block of
 * 16 + `length` bytes, the header {16 + length, request->target,
 * request->type, tag} and then `length` bytes at `payload`. Any thread may
 * send it, during or after the IOCTL call that brought the packet; the
 * caller's bytes stay its own. */
static inline int32_t vz_reply(const vz_plugin* plugin,
                               const vz_packet_header* request, uint32_t tag,
                               const void* payload,
                               uint32_t length) VZ_NOEXCEPT {
  vz_packet_header header;
  unsigned char* block;
  if (request == NULL || (payload == NULL && length != 0) ||
      length > UINT32_MAX - VZ_PACKET_HEADER_SIZE) {
    return VZ_RESULT_REFUSED;
  }
  block = VZ_CAST(unsigned char*, malloc(VZ_PACKET_HEADER_SIZE + length));
  if (block == NULL) return VZ_RESULT_NO_MEMORY;
  header.length = VZ_PACKET_HEADER_SIZE + length;
  header.target = request->target;
  header.type = request->type;
  header.tag = tag;
  memcpy(block, &header, VZ_PACKET_HEADER_SIZE);
  if (length != 0) memcpy(block + VZ_PACKET_HEADER_SIZE, payload, length);
  return vz_send(plugin, block, header.length);
}

/* ---- Keeping and releasing blocks --------------------------------------- */

/* In Write: keeps the event's block past the call and returns it (NULL, and
 * nothing kept, when the event has none). Give it back with vz_release(). */
static inline void* vz_keep_event(const _WriteParmsIn* in,
                                  _WriteParmsOut* out) VZ_NOEXCEPT {
  if (in->data == NULL) return NULL;
  out->keep = 1;
  return in->data;
}

/* In a configuration IOCTL (code 2): the same for the document's block. */
static inline void* vz_keep_document(const _IoctlParmsIn* in,
                                     _IoctlParmsOut* out) VZ_NOEXCEPT {
  if (in->code != VZ_IOCTL_CONFIG || in->data == NULL) return NULL;
  out->keep = 1;
  return in->data;
}

/* Gives back a block kept with vz_keep_event() or vz_keep_document(), once,
 * from any thread. NULL is a no-op that calls nothing. */
static inline int32_t vz_release(const vz_plugin* plugin,
                                 void* block) VZ_NOEXCEPT {
  _EventParmsIn event;
  if (block == NULL) return VZ_RESULT_DONE;
  vz_event_init(plugin, &event, VZ_KINDS_RELEASE, 0, block, 0);
  return vz_call(plugin, &event);
}

/* ---- Direct requests ----------------------------------------------------
 * Starts, for every plugin with a reader whose subscription word of one of
 * `kinds` holds VZ_DIRECT_MATCH(event_class) (this plugin too), a thread
 * that calls its Read with a copy of the bytes and `stream`. It also lifts a
 * cancel of `stream`. Refused without a call: an operation's `kinds`
 * value, or bytes without an address. */
static inline int32_t vz_request(const vz_plugin* plugin, uint32_t kinds,
                                 uint32_t event_class, uint32_t stream,
                                 const void* data,
                                 uint32_t length) VZ_NOEXCEPT {
  _EventParmsIn event;
  if (vz_kinds_is_operation(kinds) || (data == NULL && length != 0)) {
    return VZ_RESULT_REFUSED;
  }
  vz_event_init(plugin, &event, kinds, event_class, data, length);
  event.source = 0;
  event.stream = stream;
  return vz_call(plugin, &event);
}

/* Cancels `stream`: posts on it are refused until the next direct request
 * on it. */
static inline int32_t vz_cancel(const vz_plugin* plugin,
                                uint32_t stream) VZ_NOEXCEPT {
  _EventParmsIn event;
  vz_event_init(plugin, &event, VZ_KINDS_CANCEL, 0, NULL, 0);
  event.source = 0;
  event.stream = stream;
  return vz_call(plugin, &event);
}

#ifdef __cplusplus
} /* extern "C" */

#include <exception>

namespace vuzozor {

/* The plugin context with the helpers as members. Keep one at namespace
 * scope (its constructor is constexpr, so it is ready before any code of
 * the plugin runs) and fill it with Load():
 *
 *   vuzozor::Plugin plugin;
 *   VZ_ENTRY(Load)(void* in, void* out) {
 *     return plugin.Load(in, out, kPluginId);
 *   }
 *   VZ_ENTRY(Write)(void* in, void* out) {
 *     return plugin.Guard("Write", [&] { ...; return 0; });
 *   }
 */
struct Plugin : vz_plugin {
  constexpr Plugin() noexcept : vz_plugin{nullptr, 0} {}

  int32_t Load(const void* in, void* out, uint32_t pluginId) noexcept {
    return vz_plugin_load(this, in, out, pluginId);
  }
  bool loaded() const noexcept { return entry != nullptr; }

  int32_t Post(uint32_t kinds, uint32_t eventClass, const void* data = nullptr,
               uint32_t length = 0) const noexcept {
    return vz_post(this, kinds, eventClass, data, length);
  }
  int32_t PostStream(uint32_t stream, uint32_t kinds, uint32_t eventClass,
                     const void* data = nullptr,
                     uint32_t length = 0) const noexcept {
    return vz_post_stream(this, stream, kinds, eventClass, data, length);
  }
  _EventParmsIn Event(uint32_t kinds, uint32_t eventClass,
                      const void* data = nullptr,
                      uint32_t length = 0) const noexcept {
    _EventParmsIn event;
    vz_event_init(this, &event, kinds, eventClass, data, length);
    return event;
  }
  int32_t Call(_EventParmsIn& event) const noexcept {
    return vz_call(this, &event);
  }

  int32_t LogText(int32_t level, const char* text) const noexcept {
    return vz_log_text(this, level, text);
  }
  __attribute__((format(printf, 3, 4))) int32_t Log(int32_t level,
                                                    const char* format,
                                                    ...) const noexcept {
    va_list args;
    va_start(args, format);
    int32_t result = vz_vlog(this, level, format, args);
    va_end(args);
    return result;
  }

  int32_t Send(void* block, uint32_t length) const noexcept {
    return vz_send(this, block, length);
  }
  int32_t SendCopy(const void* data, uint32_t length) const noexcept {
    return vz_send_copy(this, data, length);
  }
  int32_t Reply(const vz_packet_header& request, uint32_t tag,
                const void* payload, uint32_t length) const noexcept {
    return vz_reply(this, &request, tag, payload, length);
  }

  int32_t Release(void* block) const noexcept {
    return vz_release(this, block);
  }
  int32_t Request(uint32_t kinds, uint32_t eventClass, uint32_t stream,
                  const void* data = nullptr,
                  uint32_t length = 0) const noexcept {
    return vz_request(this, kinds, eventClass, stream, data, length);
  }
  int32_t Cancel(uint32_t stream) const noexcept {
    return vz_cancel(this, stream);
  }

  /* Runs `body` (returning the entry point's int32_t result) and lets no
   * exception out: one that escapes it is logged at `level` as "<entry>:
   * exception: <what()>" (nothing is logged before Load() succeeded) and
   * the entry point returns kEntryException. */
  enum : int32_t { kEntryException = -1 };  // an enum: no symbol to share
  template <typename Body>
  int32_t Guard(const char* entryPoint, Body&& body,
                int32_t level = VZ_LEVEL_WARNING) const noexcept {
    try {
      return body();
    } catch (const std::exception& e) {
      Log(level, "%s: exception: %s", entryPoint, e.what());
    } catch (...) {
      Log(level, "%s: exception of a type not derived from std::exception",
          entryPoint);
    }
    return kEntryException;
  }
};

/* The block of an event, kept from Write; overloads of the C helpers. */
inline void* Keep(const _WriteParmsIn& in, _WriteParmsOut& out) noexcept {
  return vz_keep_event(&in, &out);
}
inline void* Keep(const _IoctlParmsIn& in, _IoctlParmsOut& out) noexcept {
  return vz_keep_document(&in, &out);
}

constexpr uint32_t DeliveryMatch(uint32_t eventClass) noexcept {
  return VZ_DELIVERY_MATCH(eventClass);
}
constexpr uint32_t DirectMatch(uint32_t eventClass) noexcept {
  return VZ_DIRECT_MATCH(eventClass);
}

}  // namespace vuzozor

#endif /* __cplusplus */

#undef VZ_NOEXCEPT
#undef VZ_CAST

#endif /* VZ_PLUGIN_H_ */
