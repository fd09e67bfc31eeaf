/*
 * plugin_api.h: the binary interface between the core and its plugins.
 *
 * This is the one header a plugin is built against. It is plain C99 and C++,
 * needs nothing but <stdint.h> and <stddef.h>, and does not change with the
 * core's internals.
 *
 * 1. Entry points. A plugin exports up to eight functions, unmangled, all of
 *    the form `int32_t NAME(void *in, void *out)`: Load (required), Unload,
 *    Open, Close, Read, Write, Seek (never called) and IOCTL. 0 means
 *    success; a call has failed when either the result or the `error` word of
 *    its out-block is non-zero. Never let an exception or a longjmp cross back
 *    into the core.
 *
 * 2. Ownership. Both blocks of a call belong to the core and live only for the
 *    duration of the call. The core writes `size` and `version` of both blocks
 *    and zeroes every other byte unless the block's comment says otherwise; it
 *    never checks what a plugin leaves in `size` or `version`.
 *    Data blocks that cross the boundary are malloc() memory:
 *    - an event's `data` is copied by the core when the event is posted; the
 *      caller keeps its own block;
 *    - the block a subscriber receives in Write (or in a configuration IOCTL)
 *      is the core's copy. Setting `keep` in the out-block keeps it past the
 *      call; the plugin then gives it back with a VZ_KINDS_RELEASE call;
 *    - release only what you hold, and each kept block exactly once: a block
 *      you did not keep, or gave back already, may by then be another
 *      block, and releasing it frees that one. A block of your own (malloc
 *      memory the core never gave you) handed to VZ_KINDS_RELEASE becomes
 *      the core's, which frees it; result 0. With VUZOZOR_CHECK_BLOCKS=1 in
 *      the core's environment, blocks the core freed stay allocated a while,
 *      and a second release of one is logged at level 50 with the plugin
 *      and the address, refused (result 1) and not freed again;
 *    - a block handed over with VZ_KINDS_SEND becomes the core's, which
 *      writes it to the supervisor and frees it. A send the core can no
 *      longer write (no pipe, a lost pipe, a failed write, or from Unload
 *      on) gets result 1 and is freed (the first such refusal of each
 *      plugin for each reason is logged at level 50, later ones counted);
 *      sends from Close are still written, in order, before the core stops
 *      writing.
 *
 * 3. Threads. Load, Open, Close, Unload, Write and configuration IOCTLs
 *    (code 2) come from the core's main thread; supervisor IOCTLs (code 4)
 *    from its packet thread, one at a time; the worker IOCTL (code 1) and
 *    the reader Read run on threads the core starts for the plugin on
 *    request; direct requests run Read on short-lived carrier threads.
 *    Entry points of one plugin may therefore run at the same time. A
 *    worker or reader thread the system refuses is logged at level 100
 *    ("plugin x.so worker thread not started: ...") and the plugin runs on
 *    without that call. With a supervisor, Open comes once its identity has
 *    arrived, or a stop, or after 10 seconds; what plugins post from Load
 *    does not hasten it. Close must make the worker and reader calls
 *    return: the core joins both threads, without a time limit, before
 *    Unload; before Close it waits, just as long, for every carrier Read in
 *    the plugin to return. A wait that passes 5 seconds is logged once at
 *    level 50, naming the plugin's file and the "worker thread", "reader
 *    thread" or "carrier thread" it waits for, and its end is logged too.
 *    Start threads of your own in Open, not in Load: a plugin refused after
 *    its Load ran (Load failed, or its identifier is taken) gets no Open,
 *    Close or Unload, so nothing would stop them; the core leaves its
 *    library mapped, so they run on until the process ends.
 *    Write and configuration IOCTLs hold up the one dispatch loop, and a
 *    packet IOCTL the packets behind it: one that runs past 5 seconds is
 *    logged at level 50 ("plugin x.so Write has been running for 5
 *    seconds", "... Write returned after N seconds"; "plugin x.so ipc ioctl
 *    took N seconds" when a packet call returns).
 *    Signals: the core catches SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1,
 *    SIGUSR2, SIGALRM and SIGPIPE with SA_RESTART, and any thread, the
 *    plugin's own included, may run the handler. Calls the system restarts
 *    go on; those it never restarts (poll, select, epoll_wait, nanosleep,
 *    socket calls with a timeout; see signal(7)) fail with EINTR: call them
 *    again. A write to a closed pipe or socket fails with EPIPE. A program
 *    the plugin starts gets the default actions back, and does not inherit
 *    the supervisor's pipe (it is close-on-exec).
 *
 * 4. Calling the core. Load receives `eventEntry`; every request to the core
 *    (events, log lines, releases, sends, stream cancels, direct requests)
 *    goes through it. Any thread may call it, sends included: the plugin's
 *    own threads and the core's threads inside any entry point, from the
 *    start of Load until Unload returns. It never calls back into the
 *    plugin on the caller's thread and waits for nothing but one thing (a
 *    carrier thread's post with a non-zero `stream` waits while that
 *    thread's previous block on a stream is still held; at the stop that
 *    wait ends with `result` 1, the result of every event posted after the
 *    stop request), so it may be called with the plugin's own locks held.
 *    A send is queued and written by the core's I/O thread: it never
 *    blocks on the socket. The core stops that thread right after the last
 *    Close; a block still queued then, or sent later, is freed unwritten.
 *    It returns 0; the outcome is `result` in the out-block (VZ_RESULT_*).
 *    An event posted while the core's event queue is at its bound (a
 *    subscriber slower than its producers) is dropped with
 *    VZ_RESULT_THROTTLED, as gated events are while memory is throttled: a
 *    log line is still printed, but not passed on to subscribers, and a
 *    gated source is no longer admitted. Post again later; refusals are
 *    counted and logged at level 50, at most once in 10 seconds.
 *    It returns -1 when a block is NULL (refused: `result` is 1 when only
 *    the in-block is NULL, nothing is written without an out-block) and
 *    when the call ran out of memory (`result` -1; nothing of it was done).
 *    A log line's `length` counts its NUL; a `length` of 0 means "up to the
 *    NUL", at most one line (511 bytes).
 *    A direct request gets `result` 1 when a matching reader could not be
 *    given its carrier thread now (too many carriers in its Read or in
 *    all, no thread, no memory); the others still got theirs. A call made
 *    before the core is up or after it has shut its entry (a thread that
 *    outlives the core) returns -1 with `result` 1 and does nothing.
 *
 * 5. Layout. The offsets in the comments are those of the 32-bit build; a
 *    64-bit build uses natural alignment with 8-byte pointers, and the
 *    `size` word the core writes is then the 64-bit size. Both layouts are
 *    asserted at the end of this file.
 *
 * 6. Supervisor packets and replies. A packet from the supervisor reaches
 *    the first plugin (in load order) whose plugin number, bits 16..27 of
 *    `pluginId`, equals bits 20..31 of the packet's target word, through
 *    IOCTL code 4 on the core's packet thread, in the order the packets
 *    came, possibly before Open. `data` points at the whole packet, valid
 *    during the call only, and `length` is its size. A packet call does not
 *    hold up the core's stop: Close may come while one still runs (make it
 *    return then), and once Close has begun no packet is routed to the
 *    plugin any more. It starts with four 32-bit words in host order, then the
 *    payload:
 *      0  length  the whole packet, these 16 bytes included (16 to 65536)
 *      4  target  bits 20..31: the plugin number
 *      8  type    7 (identity) and 8 (stop) are the core's and never
 *                 forwarded; every other type is the plugin's
 *      12 tag     not read by the core
 *    The core adds nothing to what a plugin sends (VZ_KINDS_SEND), so a
 *    reply carries the same header: its own length (header included), the
 *    target and type of the packet it answers, and a tag (the request's, or
 *    a number of the plugin's own), then the payload. The supervisor reads
 *    each block as one reply; a block must not be empty, and one longer
 *    than 65536 bytes reaches it as several records.
 *
 * 7. Subscriptions. An event reaches Write (with `wantsEvents` set) when, for
 *    one of its kind bits, the plugin's subscription word holds every bit of
 *    the event's match value, (class & 0x00FFFFFF) | ((class << 1) &
 *    0xFE000000) (VZ_DELIVERY_MATCH in plugin.h). This includes
 *    the plugin's own events: the core does not skip the source, so a
 *    plugin that subscribes to log lines gets its own back (level 0 lines
 *    excepted), and one that subscribes to a kind and class it posts gets
 *    its own posts. Only a configuration document (VZ_KIND_CONFIG) goes to
 *    every plugin but its source through IOCTL code 2; its source gets it
 *    through Write, if it subscribes. A direct request runs Read of every
 *    matching plugin with `wantsReader` set, the requester's own included.
 *    The word of VZ_KIND_CLOSE_KEY (0x020, subscriptionMasks[5]) is also the
 *    close key: plugins are closed and unloaded in descending order of it,
 *    as unsigned numbers; setting it also subscribes to kind 0x020 events
 *    whose match value it holds.
 *
 * 8. Load order. The core loads the regular files ending in ".so" from the
 *    directories `plugins/` and `protected-plugins/` beside its executable.
 *    Files whose full path contains "qorlan" (case-sensitive, anywhere in
 *    the path, directories included: a prefix that holds it puts every
 *    plugin there) load first, in no fixed order; all others follow in
 *    path order, compared byte by byte, so every file of plugins/ loads
 *    before every file of protected-plugins/. That order is all the second
 *    directory changes: its files get the same checks and no rights or
 *    protection the others lack. Use it to keep the plugins that come with
 *    an installation apart from those deployed on it, and the substring
 *    for a plugin that must load before all others. Load order is the
 *    order of Open, of event delivery and of packet routing, except that
 *    VZ_HEAD_PLUGIN_ID is put first.
 */
#ifndef VZ_PLUGIN_API_H_
#define VZ_PLUGIN_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VZ_EXTERN_C extern "C"
#else
#define VZ_EXTERN_C
#endif

/* Put before each entry point a plugin defines: VZ_EXPORT int32_t Load(...).
 * plugin.h's VZ_ENTRY(Load)(...) also checks the name and the form. */
#define VZ_EXPORT VZ_EXTERN_C __attribute__((visibility("default")))

/* Module identifiers. */
#define VZ_CORE_MODULE_ID 0x80000000u /* the core's; no plugin may take it */
#define VZ_HEAD_PLUGIN_ID 0x00060000u /* put at the head of the plugin list */
#define VZ_RESIDENT_PLUGIN_ID 0x00470000u /* stays mapped after Unload */

/* Event kinds (the `kinds` word). The nine kind bits, in the order of
 * _LoadParmsOut.subscriptionMasks; each selects the subscription word of its
 * position. The core gives meaning to four of them; the others are the
 * plugins' to agree on. */
#define VZ_KIND_GATE 0x001u      /* with VZ_CLASS_GATED: a gated event */
#define VZ_KIND_USER_002 0x002u  /* no meaning to the core */
#define VZ_KIND_STATUS 0x004u    /* status events: memory status, statistics */
#define VZ_KIND_USER_008 0x008u  /* no meaning to the core */
#define VZ_KIND_USER_010 0x010u  /* no meaning to the core */
#define VZ_KIND_CLOSE_KEY 0x020u /* its subscription word is the close key */
#define VZ_KIND_LOG 0x040u       /* with VZ_CLASS_LOG: a log line */
#define VZ_KIND_USER_080 0x080u  /* no meaning to the core */
#define VZ_KIND_USER_400 0x400u  /* no meaning to the core */
#define VZ_KIND_BITS 0x4FFu      /* all nine */
/* The same bits by their word's number, 1 to 9: */
#define VZ_KIND_1 VZ_KIND_GATE
#define VZ_KIND_2 VZ_KIND_USER_002
#define VZ_KIND_3 VZ_KIND_STATUS
#define VZ_KIND_4 VZ_KIND_USER_008
#define VZ_KIND_5 VZ_KIND_USER_010
#define VZ_KIND_6 VZ_KIND_CLOSE_KEY
#define VZ_KIND_8 VZ_KIND_USER_080
#define VZ_KIND_9 VZ_KIND_USER_400
/* The nine kind bits as an initializer, in the order of the subscription
 * words: `static const uint32_t kinds[VZ_KIND_COUNT] = {VZ_KIND_TABLE};`.
 * Everything that walks the subscription words uses this one list. */
#define VZ_KIND_COUNT 9
#define VZ_KIND_TABLE                                               \
  VZ_KIND_1, VZ_KIND_2, VZ_KIND_3, VZ_KIND_4, VZ_KIND_5, VZ_KIND_6, \
      VZ_KIND_LOG, VZ_KIND_8, VZ_KIND_9
#define VZ_KIND_CONFIG 0x100u /* configuration document: IOCTL code 2 */
/* Whole values that select an operation instead of an event: */
#define VZ_KINDS_RELEASE 0x200u /* give back a kept block */
#define VZ_KINDS_SEND 0x2000u   /* hand a block to the supervisor */
#define VZ_KINDS_CANCEL 0x1000u /* with source 0: cancel `stream` */
/* Any other kinds with source 0 is a direct request. */

/* Class bits with a meaning to the core, and the classes of its events. */
#define VZ_CLASS_LOG 0x00000002u       /* with VZ_KIND_LOG: a log line */
#define VZ_CLASS_GATED 0x01000000u     /* with VZ_KIND_GATE: a gated event */
#define VZ_CLASS_LOG_EVENT 0x01000002u /* class of the core's log events */
#define VZ_CLASS_DOCUMENT 0x01000010u  /* class of the core's documents */
/* The statistics document, posted with VZ_KIND_STATUS every interval: a
 * word of VZ_DELIVERY_MATCH(VZ_CLASS_STATISTICS) = 0x02000020 for kind 4
 * takes it, one of VZ_DELIVERY_MATCH(VZ_CLASS_DOCUMENT) = 0x02000010 takes
 * the memory-status document only. */
#define VZ_CLASS_STATISTICS 0x01000020u

/* _EventParmsOut.result */
#define VZ_RESULT_DONE 0
#define VZ_RESULT_REFUSED 1
#define VZ_RESULT_NO_MEMORY (-1)
#define VZ_RESULT_NOT_ADMITTED 3
#define VZ_RESULT_ADMISSION_EXPIRED 4
#define VZ_RESULT_THROTTLED 5 /* memory throttled, or the queue full */

/* _IoctlParmsIn.code */
#define VZ_IOCTL_WORKER 1u
#define VZ_IOCTL_CONFIG 2u
#define VZ_IOCTL_PACKET 4u

/* Log levels the core uses. */
#define VZ_LEVEL_DEBUG 0
#define VZ_LEVEL_INFO 25
#define VZ_LEVEL_WARNING 50
#define VZ_LEVEL_CRITICAL 100

typedef int32_t (*PluginEntryPoint)(void* in, void* out);

struct _EventParmsIn;
struct _EventParmsOut;
typedef int32_t (*PluginEventEntry)(struct _EventParmsIn* in,
                                    struct _EventParmsOut* out);

/* Load: size 16, version 3. */
typedef struct _LoadParmsIn {
  uint32_t size;               /* 0 */
  uint32_t version;            /* 4 */
  void* coreHandle;            /* 8: opaque */
  PluginEventEntry eventEntry; /* 12: the way to call the core */
} _LoadParmsIn;

/* Load's out-block, size 64: the core zeroes it, the plugin fills it. */
typedef struct _LoadParmsOut {
  uint32_t size;                 /* 0 */
  uint32_t version;              /* 4 */
  uint32_t pluginId;             /* 8: module identifier, unique */
  uint32_t subscriptionMasks[9]; /* 12: one per VZ_KIND_1..VZ_KIND_9 */
  uint32_t reserved48;           /* 48: not read */
  uint8_t wantsWorker;           /* 52: run IOCTL code 1 on a new thread */
  uint8_t reserved53;            /* 53: not read */
  uint8_t wantsReader;           /* 54: run Read on a new thread after Open */
  uint8_t wantsEvents;           /* 55: deliver subscribed events to Write */
  uint32_t reserved56;           /* 56: not read */
  int32_t error;                 /* 60: non-zero: Load failed */
} _LoadParmsOut;

typedef struct _OpenParmsIn {
  uint32_t size; /* 20 */
  uint32_t version;
  uint32_t reserved[3];
} _OpenParmsIn;

typedef struct _OpenParmsOut {
  uint32_t size; /* 16; nothing is read back */
  uint32_t version;
  uint32_t reserved[2];
} _OpenParmsOut;

typedef struct _CloseParmsIn {
  uint32_t size; /* 12 */
  uint32_t version;
  uint32_t reserved;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
  uint32_t size; /* 12 */
  uint32_t version;
  int32_t error; /* 8 */
} _CloseParmsOut;

typedef struct _UnloadParmsIn {
  uint32_t size; /* 8 */
  uint32_t version;
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
  uint32_t size; /* 12 */
  uint32_t version;
  int32_t error; /* 8 */
} _UnloadParmsOut;

/* IOCTL: code VZ_IOCTL_WORKER, VZ_IOCTL_CONFIG or VZ_IOCTL_PACKET. The data
 * descriptor is 16/1 when the request carries data, 8/1 without. */
typedef struct _IoctlParmsIn {
  uint32_t size;              /* 0: 28 */
  uint32_t version;           /* 4 */
  uint32_t code;              /* 8 */
  uint32_t descriptorSize;    /* 12 */
  uint32_t descriptorVersion; /* 16 */
  uint32_t length;            /* 20: bytes at data */
  void* data;                 /* 24: valid during the call only, unless kept */
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
  uint32_t size;              /* 0: 28 */
  uint32_t version;           /* 4 */
  uint32_t code;              /* 8: same as the in-block */
  int32_t error;              /* 12 */
  uint32_t keep;              /* 16: code 2 only: keep the data block */
  uint32_t descriptorSize;    /* 20: 8 */
  uint32_t descriptorVersion; /* 24: 1 */
} _IoctlParmsOut;

/* Read: on the plugin's reader thread (all zero) or on a carrier thread of a
 * direct request (the request's data, a copy the core frees afterwards). */
typedef struct _ReadParmsIn {
  uint32_t size;     /* 0: 28 */
  uint32_t version;  /* 4 */
  uint32_t reserved; /* 8: 0 */
  uint8_t flag;      /* 12: 1 */
  uint8_t pad[3];
  uint32_t length; /* 16 */
  void* data;      /* 20 */
  uint32_t stream; /* 24 */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
  uint32_t size; /* 20; nothing is read back */
  uint32_t version;
  uint32_t reserved[3];
} _ReadParmsOut;

/* The block of every call to eventEntry, and the record the event queue
 * holds. Words the core does not read travel to subscribers unchanged. */
typedef struct _EventParmsIn {
  uint32_t size;           /* 0: 184 (not checked) */
  uint32_t version;        /* 4: 1 (not checked) */
  uint32_t length;         /* 8: bytes at data */
  void* data;              /* 12: the caller's block, or NULL */
  uint32_t source;         /* 16: the caller's pluginId; 0: direct/cancel */
  uint32_t stream;         /* 20 */
  uint32_t kinds;          /* 24: VZ_KIND_* bits or a VZ_KINDS_* value */
  uint32_t class_;         /* 28: matched against subscription words */
  uint8_t reserved32[8];   /* 32 */
  int32_t level;           /* 40: log level of a log event */
  uint8_t reserved44[6];   /* 44 */
  uint8_t admit;           /* 50: 1: a gated event that admits its source */
  uint8_t reserved51[133]; /* 51 */
} _EventParmsIn;

typedef struct _EventParmsOut {
  uint32_t size; /* 12 */
  uint32_t version;
  int32_t result; /* 8: VZ_RESULT_*; not written for level-0 log lines */
} _EventParmsOut;

/* Write: one queued event. From `reserved40` on, the block carries the event
 * record's bytes that follow `class_`, unchanged. */
typedef struct _WriteParmsIn {
  uint32_t size;           /* 0: 192 */
  uint32_t version;        /* 4 */
  uint32_t reserved8;      /* 8: 0 */
  uint8_t reserved12;      /* 12: 0 */
  uint8_t pad[3];          /* 13: undefined */
  uint32_t length;         /* 16 */
  void* data;              /* 20: the core's copy; keep it with `keep` */
  uint32_t source;         /* 24 */
  uint32_t stream;         /* 28 */
  uint32_t kinds;          /* 32 */
  uint32_t class_;         /* 36: the event's class word */
  uint8_t reserved40[8];   /* 40 */
  int32_t level;           /* 48 */
  uint8_t reserved52[6];   /* 52 */
  uint8_t admit;           /* 58 */
  uint8_t reserved59[133]; /* 59 */
} _WriteParmsIn;

typedef struct _WriteParmsOut {
  uint32_t size;        /* 0: 24 */
  uint32_t version;     /* 4 */
  uint32_t reserved[2]; /* 8 */
  int32_t error;        /* 16 */
  uint32_t keep;        /* 20: non-zero: the plugin keeps data */
} _WriteParmsOut;

/* Layout checks, for both pointer widths. */
#if defined(__cplusplus)
#define VZ_STATIC_ASSERT(e, m) static_assert(e, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VZ_STATIC_ASSERT(e, m) _Static_assert(e, m)
#else /* C99: a negative array size fails the build */
#define VZ_PASTE_(a, b) a##b
#define VZ_PASTE(a, b) VZ_PASTE_(a, b)
#define VZ_STATIC_ASSERT(e, m) \
  typedef char VZ_PASTE(vz_layout_check_, __LINE__)[(e) ? 1 : -1]
#endif
#define VZ_CHECK(type, field, at32, at64)                              \
  VZ_STATIC_ASSERT(                                                    \
      offsetof(type, field) == (sizeof(void*) == 4 ? (at32) : (at64)), \
      #type "." #field " offset")
#define VZ_CHECK_SIZE(type, s32, s64)                                    \
  VZ_STATIC_ASSERT(sizeof(type) == (sizeof(void*) == 4 ? (s32) : (s64)), \
                   #type " size")

VZ_STATIC_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "pointer width");
VZ_CHECK_SIZE(_LoadParmsIn, 16, 24);
VZ_CHECK(_LoadParmsIn, coreHandle, 8, 8);
VZ_CHECK(_LoadParmsIn, eventEntry, 12, 16);
VZ_CHECK_SIZE(_LoadParmsOut, 64, 64);
VZ_CHECK(_LoadParmsOut, pluginId, 8, 8);
VZ_CHECK(_LoadParmsOut, subscriptionMasks, 12, 12);
VZ_CHECK(_LoadParmsOut, wantsWorker, 52, 52);
VZ_CHECK(_LoadParmsOut, wantsReader, 54, 54);
VZ_CHECK(_LoadParmsOut, wantsEvents, 55, 55);
VZ_CHECK(_LoadParmsOut, error, 60, 60);
VZ_CHECK_SIZE(_OpenParmsIn, 20, 20);
VZ_CHECK_SIZE(_OpenParmsOut, 16, 16);
VZ_CHECK_SIZE(_CloseParmsIn, 12, 12);
VZ_CHECK_SIZE(_CloseParmsOut, 12, 12);
VZ_CHECK(_CloseParmsOut, error, 8, 8);
VZ_CHECK_SIZE(_UnloadParmsIn, 8, 8);
VZ_CHECK_SIZE(_UnloadParmsOut, 12, 12);
VZ_CHECK(_UnloadParmsOut, error, 8, 8);
VZ_CHECK_SIZE(_IoctlParmsIn, 28, 32);
VZ_CHECK(_IoctlParmsIn, code, 8, 8);
VZ_CHECK(_IoctlParmsIn, descriptorSize, 12, 12);
VZ_CHECK(_IoctlParmsIn, descriptorVersion, 16, 16);
VZ_CHECK(_IoctlParmsIn, length, 20, 20);
VZ_CHECK(_IoctlParmsIn, data, 24, 24);
VZ_CHECK_SIZE(_IoctlParmsOut, 28, 28);
VZ_CHECK(_IoctlParmsOut, code, 8, 8);
VZ_CHECK(_IoctlParmsOut, error, 12, 12);
VZ_CHECK(_IoctlParmsOut, keep, 16, 16);
VZ_CHECK(_IoctlParmsOut, descriptorSize, 20, 20);
VZ_CHECK_SIZE(_ReadParmsIn, 28, 40);
VZ_CHECK(_ReadParmsIn, flag, 12, 12);
VZ_CHECK(_ReadParmsIn, length, 16, 16);
VZ_CHECK(_ReadParmsIn, data, 20, 24);
VZ_CHECK(_ReadParmsIn, stream, 24, 32);
VZ_CHECK_SIZE(_ReadParmsOut, 20, 20);
VZ_CHECK_SIZE(_EventParmsIn, 184, 192);
VZ_CHECK(_EventParmsIn, length, 8, 8);
VZ_CHECK(_EventParmsIn, data, 12, 16);
VZ_CHECK(_EventParmsIn, source, 16, 24);
VZ_CHECK(_EventParmsIn, stream, 20, 28);
VZ_CHECK(_EventParmsIn, kinds, 24, 32);
VZ_CHECK(_EventParmsIn, class_, 28, 36);
VZ_CHECK(_EventParmsIn, reserved32, 32, 40);
VZ_CHECK(_EventParmsIn, level, 40, 48);
VZ_CHECK(_EventParmsIn, reserved44, 44, 52);
VZ_CHECK(_EventParmsIn, admit, 50, 58);
VZ_CHECK(_EventParmsIn, reserved51, 51, 59);
VZ_CHECK_SIZE(_EventParmsOut, 12, 12);
VZ_CHECK(_EventParmsOut, result, 8, 8);
VZ_CHECK_SIZE(_WriteParmsIn, 192, 200);
VZ_CHECK(_WriteParmsIn, length, 16, 16);
VZ_CHECK(_WriteParmsIn, data, 20, 24);
VZ_CHECK(_WriteParmsIn, source, 24, 32);
VZ_CHECK(_WriteParmsIn, stream, 28, 36);
VZ_CHECK(_WriteParmsIn, kinds, 32, 40);
VZ_CHECK(_WriteParmsIn, class_, 36, 44);
VZ_CHECK(_WriteParmsIn, reserved40, 40, 48);
VZ_CHECK(_WriteParmsIn, level, 48, 56);
VZ_CHECK(_WriteParmsIn, admit, 58, 66);
VZ_CHECK_SIZE(_WriteParmsOut, 24, 24);
VZ_CHECK(_WriteParmsOut, error, 16, 16);
VZ_CHECK(_WriteParmsOut, keep, 20, 20);
/* The tail of an event record after class_ is the tail of a Write block. */
VZ_STATIC_ASSERT(sizeof(_EventParmsIn) - offsetof(_EventParmsIn, reserved32) ==
                     sizeof(_WriteParmsIn) -
                         offsetof(_WriteParmsIn, reserved40),
                 "event tail");

#undef VZ_CHECK
#undef VZ_CHECK_SIZE
#undef VZ_STATIC_ASSERT
#undef VZ_PASTE
#undef VZ_PASTE_

#endif /* VZ_PLUGIN_API_H_ */
