/*
 * testkit.h: the plugin test kit. It hosts plugins in the test's own process
 * with the core's real plugin host and event bus, feeds them what the core
 * and other plugins would, and records what they do, so that a plugin's test
 * reads "push this, expect that":
 *
 *   vzh_harness *h = vzh_new(NULL);
 *   vzh_add_plugin(h, "echo");                   // found through ctest
 *   vzh_start(h);                                // Load, threads, Open
 *   vzh_push_packet(h, 5, 0x01100000, "ping", 4); // IOCTL code 4, I/O thread
 *   const vzh_capture *reply = vzh_expect_send(h, "ping", 0);
 *   vzh_close(h, 0);                             // Close, joins, Unload
 *   vzh_free(h);
 *
 * Plain C99 and C++; link libvuzozor-testkit (vuzozor_add_plugin_test() does).
 *
 * 1. One harness at a time. The event bus is one per process, so only one
 *    harness may exist in a process: vzh_new returns NULL, with a message on
 *    stderr, while another lives. Functions may be called from any thread;
 *    a harness is freed by one.
 *
 * 2. Start. vzh_start loads the plugins added (in the core's load order:
 *    names holding the protected substring first, then by path), starts
 *    the worker threads they ask for, calls Open, starts the reader threads,
 *    and hands every plugin the report and the core's settings as the core
 *    does (IOCTL code 2). The report is written to a scratch directory, not
 *    the working directory. The plugins then run on the harness's threads:
 *    its main thread (Load, Open, Write, configuration IOCTLs, Close,
 *    Unload), its I/O thread (supervisor packets) and their own.
 *
 * 3. Feeding. Events go to the core's plugin-event entry as another plugin's
 *    post would (source 0: a direct request); documents are the core's own
 *    posts. Both are delivered by the real dispatch loop, after the call has
 *    returned. A packet is handed to the addressed plugin's IOCTL (code 4)
 *    on the I/O thread, and vzh_push_packet returns once that call has.
 *
 * 4. Captures. Everything the plugins post, send to the supervisor, release
 *    or request, and every log line (theirs and the core's), is recorded in
 *    the order it happened, with a copy of the bytes. Captures live until
 *    vzh_free. vzh_expect waits for the next capture after the last one it
 *    returned that matches, and returns NULL (after saying on stderr what it
 *    saw instead) when none comes in time.
 *
 * 5. Problems. The harness checks the size and version words of both blocks
 *    of every call a plugin makes to the core, that every plugin added was
 *    loaded, that no block a plugin kept is left when it is unloaded, and
 *    that Close and Unload end in time, naming the plugin and
 *    the thread (worker, reader, carrier) or call that did not. Each
 *    problem is printed on stderr when found; those not taken with
 *    vzh_expect_problem go to `on_problem` when the harness closes, and
 *    make vzh_close return VZH_PROBLEMS. vzh_expect_problem waits for its
 *    problem as vzh_expect waits for a capture.
 *
 * 6. Time. A timeout of 0 is the harness's default (`timeout_ms`, 10 s when
 *    0). A harness whose plugins do not stop within the timeout is left
 *    running, and its plugins mapped, when freed: no other harness can start
 *    in that process.
 *
 * 7. Injected results. vzh_inject_result makes the core answer the next
 *    calls of the plugins that match (a post of one plugin, of one kind, a
 *    send, a direct request, a cancel) with a result the core gives when
 *    it does not do a call: VZ_RESULT_REFUSED, _THROTTLED (memory
 *    throttled or the queue full), _NOT_ADMITTED and _ADMISSION_EXPIRED
 *    (the gate's refusals), _NO_MEMORY. Such a call is not done: a post
 *    reaches no subscriber, a send's block is freed unwritten, a request
 *    runs no Read. The plugin sees what the core would hand it: the result
 *    in its out-block, and a return of -1 for _NO_MEMORY, else 0. The
 *    capture of the call carries the injected result; the core logs
 *    nothing for it, and the gate's state does not change. Log lines and
 *    releases always reach the core.
 */
#ifndef VZ_TESTKIT_H_
#define VZ_TESTKIT_H_

#include <stddef.h>
#include <stdint.h>
#include <vuzozor/plugin_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vzh_harness vzh_harness;

typedef struct vzh_options {
  int timeout_ms;    /* default for every wait; 0: 10000 */
  int no_supervisor; /* nonzero: sends are refused and no packets come */
  int quiet;         /* nonzero: log lines are not copied to stderr */
  /* Called once per unexpected problem when the harness closes; any
   * thread. NULL: problems only make vzh_close return VZH_PROBLEMS. */
  void (*on_problem)(void* context, const char* problem);
  void* context;
} vzh_options;

/* The source of events the harness pushes for the test (vzh_push). */
#define VZH_TEST_SOURCE 0x7FF00000u

/* What a capture records (vzh_capture.what); bits, to match several. */
#define VZH_LOG 0x01u     /* a log line, the core's or a plugin's */
#define VZH_POST 0x02u    /* an event a plugin posted */
#define VZH_SEND 0x04u    /* a block a plugin sent to the supervisor */
#define VZH_RELEASE 0x08u /* a block a plugin gave back */
#define VZH_REQUEST 0x10u /* a direct request (source 0) */
#define VZH_CANCEL 0x20u  /* a stream cancel */

typedef struct vzh_capture {
  uint32_t what;      /* one VZH_* bit */
  uint32_t index;     /* position among all captures, from 0 */
  const char* plugin; /* "echo.so", "core", or "module 0x00110000" */
  uint32_t source;    /* the block's source word (log: the module) */
  uint32_t kinds;
  uint32_t class_;
  uint32_t stream;
  int32_t level;
  int32_t result;      /* the core's VZ_RESULT_* for the call (log: 0) */
  const uint8_t* data; /* a copy of the bytes, followed by a NUL */
  uint32_t length;     /* bytes at data, the NUL not counted */
  const char* text;    /* data as a string: a log line's text */
  const void* block;   /* VZH_RELEASE: the address given back */
} vzh_capture;

/* What vzh_expect looks for; zero fields match anything. */
typedef struct vzh_match {
  uint32_t what;      /* VZH_* bits */
  const char* plugin; /* file name, "core" */
  uint32_t source;
  uint32_t kinds; /* every bit set */
  uint32_t class_;
  uint32_t stream;
  int32_t min_level;
  const char* text; /* a substring of the bytes */
} vzh_match;

/* An event pushed as a plugin with `source` would post it. */
typedef struct vzh_event {
  uint32_t source; /* 0: a direct request */
  uint32_t kinds;
  uint32_t class_;
  uint32_t stream;
  int32_t level;
  uint8_t admit;
  const void* data; /* copied by the core */
  uint32_t length;
} vzh_event;

/* vzh_close's results. */
#define VZH_OK 0
#define VZH_PROBLEMS 1 /* closed, but with problems not expected */
#define VZH_TIMEOUT 2  /* a plugin did not stop in time (a problem too) */
#define VZH_ERROR (-1) /* misuse: the message is on stderr */

/* NULL options: the defaults. NULL, said on stderr, while another lives. */
vzh_harness* vzh_new(const vzh_options* options);
/* Closes the harness if it is open, reports what it found, frees it. */
void vzh_free(vzh_harness* h);

/* Before vzh_start. `plugin` is a path (it holds a '/') or a name looked up
 * in VUZOZOR_TESTKIT_PLUGINS, the ':'-separated plugin files that
 * vuzozor_add_plugin_test() gives the test ("echo" or "echo.so"). 0, or
 * VZH_ERROR with the reason on stderr. */
int vzh_add_plugin(vzh_harness* h, const char* plugin);
/* The same, into protected-plugins/. */
int vzh_add_protected_plugin(vzh_harness* h, const char* plugin);

/* Loads and opens the plugins added; the number accepted, or VZH_ERROR. */
int vzh_start(vzh_harness* h);

/* Posts `event` through the core's plugin-event entry; its VZ_RESULT_*. */
int32_t vzh_push_event(vzh_harness* h, const vzh_event* event);
/* An event of VZH_TEST_SOURCE. */
int32_t vzh_push(vzh_harness* h, uint32_t kinds, uint32_t class_,
                 const void* data, uint32_t length);
/* A document as the core posts it (class VZ_CLASS_DOCUMENT, the text
 * without its NUL): VZ_KIND_CONFIG goes to every plugin's IOCTL code 2,
 * VZ_KIND_3 to subscribers as the memory status does. */
int32_t vzh_push_document(vzh_harness* h, uint32_t kinds, const char* text);
int32_t vzh_push_config(vzh_harness* h, const char* text);
/* A supervisor packet: a 16-byte header (length, target, type, 0), then the
 * payload. Returns 0 once the addressed plugin's IOCTL has returned (or the
 * packet was dropped: no plugin has the number), VZH_ERROR otherwise. */
int vzh_push_packet(vzh_harness* h, uint32_t type, uint32_t target,
                    const void* payload, uint32_t length);
/* A whole packet as it comes off the socket, header included. */
int vzh_push_raw_packet(vzh_harness* h, const void* packet, uint32_t length);

/* The next capture after the last one expected that matches `match`
 * (NULL: any), waiting up to `timeout_ms`; NULL if none came. */
const vzh_capture* vzh_expect(vzh_harness* h, const vzh_match* match,
                              int timeout_ms);
const vzh_capture* vzh_expect_log(vzh_harness* h, const char* text,
                                  int timeout_ms);
const vzh_capture* vzh_expect_post(vzh_harness* h, uint32_t kinds,
                                   const char* text, int timeout_ms);
const vzh_capture* vzh_expect_send(vzh_harness* h, const char* text,
                                   int timeout_ms);
/* 1 when nothing matching comes within `timeout_ms` (the position of
 * vzh_expect does not move), else 0. */
int vzh_expect_none(vzh_harness* h, const vzh_match* match, int timeout_ms);

/* Every capture so far, in order. */
size_t vzh_capture_count(vzh_harness* h);
const vzh_capture* vzh_capture_at(vzh_harness* h, size_t index);

/* Closes and unloads the plugins, waiting up to `timeout_ms`; VZH_*.
 * Captures stay readable; pushes are refused from now on. */
int vzh_close(vzh_harness* h, int timeout_ms);

/* Problems found so far, each a line of text; they live until vzh_free. */
size_t vzh_problem_count(vzh_harness* h);
const char* vzh_problem_at(vzh_harness* h, size_t index);
/* Marks the first unexpected problem holding `text` as expected: it is not
 * reported at the close. Waits up to `timeout_ms` for one to be found; 1
 * when there was one, else 0. */
int vzh_expect_problem(vzh_harness* h, const char* text, int timeout_ms);

/* Answers the next `count` calls of the plugins that match `match` (NULL or
 * a zero `what`: any post, send, direct request or cancel) with `result`
 * in place of the core (section 7); `count` 0: every such call until
 * vzh_clear_injections. Answers are tried in the order given, the first
 * that matches answers; at most 64 are pending. 0, or VZH_ERROR with the
 * reason on stderr (a result the core never answers a call with, VZH_LOG
 * or VZH_RELEASE in `what`, too many pending). Any time, any thread. */
int vzh_inject_result(vzh_harness* h, const vzh_match* match, int32_t result,
                      uint32_t count);
/* Drops every injected answer not used yet: the core answers again. */
void vzh_clear_injections(vzh_harness* h);

#ifdef __cplusplus
} /* extern "C" */

#include <stdexcept>
#include <string>
#include <vector>

namespace vuzozor {
namespace testkit {

// The C API as an object; the harness is freed with it. Throws
// std::runtime_error when another harness lives.
class Harness {
 public:
  explicit Harness(const vzh_options& options = vzh_options())
      : h_(vzh_new(&options)) {
    if (h_ == nullptr) throw std::runtime_error("vzh_new failed (see stderr)");
  }
  ~Harness() { vzh_free(h_); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool AddPlugin(const char* plugin) { return vzh_add_plugin(h_, plugin) == 0; }
  bool AddProtectedPlugin(const char* plugin) {
    return vzh_add_protected_plugin(h_, plugin) == 0;
  }
  int Start() { return vzh_start(h_); }

  int32_t Push(const vzh_event& event) { return vzh_push_event(h_, &event); }
  int32_t Push(uint32_t kinds, uint32_t class_, const std::string& bytes) {
    return vzh_push(h_, kinds, class_, bytes.data(),
                    static_cast<uint32_t>(bytes.size()));
  }
  int32_t PushDocument(uint32_t kinds, const std::string& text) {
    return vzh_push_document(h_, kinds, text.c_str());
  }
  int32_t PushConfig(const std::string& text) {
    return vzh_push_config(h_, text.c_str());
  }
  bool PushPacket(uint32_t type, uint32_t target, const std::string& payload) {
    return vzh_push_packet(h_, type, target, payload.data(),
                           static_cast<uint32_t>(payload.size())) == 0;
  }

  const vzh_capture* Expect(const vzh_match& match, int timeoutMs = 0) {
    return vzh_expect(h_, &match, timeoutMs);
  }
  const vzh_capture* ExpectLog(const char* text, int timeoutMs = 0) {
    return vzh_expect_log(h_, text, timeoutMs);
  }
  const vzh_capture* ExpectPost(uint32_t kinds, const char* text = nullptr,
                                int timeoutMs = 0) {
    return vzh_expect_post(h_, kinds, text, timeoutMs);
  }
  const vzh_capture* ExpectSend(const char* text = nullptr, int timeoutMs = 0) {
    return vzh_expect_send(h_, text, timeoutMs);
  }
  bool ExpectNone(const vzh_match& match, int timeoutMs) {
    return vzh_expect_none(h_, &match, timeoutMs) == 1;
  }
  std::vector<const vzh_capture*> Captures() const {
    std::vector<const vzh_capture*> all;
    const size_t n = vzh_capture_count(h_);
    for (size_t i = 0; i < n; ++i) all.push_back(vzh_capture_at(h_, i));
    return all;
  }

  int Close(int timeoutMs = 0) { return vzh_close(h_, timeoutMs); }
  std::vector<std::string> Problems() const {
    std::vector<std::string> all;
    const size_t n = vzh_problem_count(h_);
    for (size_t i = 0; i < n; ++i) all.emplace_back(vzh_problem_at(h_, i));
    return all;
  }
  bool ExpectProblem(const char* text, int timeoutMs = 0) {
    return vzh_expect_problem(h_, text, timeoutMs) == 1;
  }

  bool InjectResult(const vzh_match& match, int32_t result,
                    uint32_t count = 1) {
    return vzh_inject_result(h_, &match, result, count) == 0;
  }
  // The next `count` posts of `plugin` ("probe.so").
  bool InjectPostResult(const char* plugin, int32_t result,
                        uint32_t count = 1) {
    vzh_match match{};
    match.what = VZH_POST;
    match.plugin = plugin;
    return InjectResult(match, result, count);
  }
  void ClearInjections() { vzh_clear_injections(h_); }

  vzh_harness* get() const { return h_; }

 private:
  vzh_harness* const h_;
};

}  // namespace testkit
}  // namespace vuzozor

#endif /* __cplusplus */

#endif /* VZ_TESTKIT_H_ */
