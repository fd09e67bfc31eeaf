/* The plugin helpers from C99: the blocks they hand to the core, what they
 * refuse without calling it, and the outcomes they return. A fake entry
 * stands in for the core and records each call. */
#include <stdio.h>
#include <vuzozor/plugin.h>
#include <vuzozor/testkit_check.h>

/* What the fake entry saw, and what it answers. */
static int calls;
/* A shallow copy: after a send its data pointer refers to freed memory, so payloads are checked
   through seenBytes instead. */
static _EventParmsIn seen;
/* Larger than the 512 bytes expected of the longest log line. A payload over 600 bytes is not
   copied and leaves zeros here. */
static unsigned char seenBytes[600];
static int32_t answerResult; /* written into `result` unless touchResult 0 */
static int touchResult = 1;
/* The entry's return value, separate from the result word in the out block. */
static int32_t answerStatus;

static int32_t FakeEntry(_EventParmsIn* in, _EventParmsOut* out) {
  ++calls;
  seen = *in;
  memset(seenBytes, 0, sizeof seenBytes);
  if (in->data != NULL && in->length <= sizeof seenBytes) {
    memcpy(seenBytes, in->data, in->length);
  }
  if (in->kinds == VZ_KINDS_SEND) free(in->data); /* the core's from now */
  CHECK(out->size == sizeof *out && out->version == 1);
  if (touchResult) out->result = answerResult;
  return answerStatus;
}

/* Restores the answer of a successful call. Tests that want another answer set it after this, and
   counts checked later start from here. */
static void Reset(void) {
  calls = 0;
  memset(&seen, 0, sizeof seen);
  answerResult = VZ_RESULT_DONE;
  touchResult = 1;
  answerStatus = 0;
}

/* Filled by the last load in TestLoad(); the later tests rely on its entry and identifier. */
static vz_plugin plugin;

static void TestLoad(void) {
  _LoadParmsIn in;
  _LoadParmsOut out;
  vz_plugin other;
  memset(&in, 0, sizeof in);
  memset(&out, 0, sizeof out);
  in.eventEntry = FakeEntry;
  /* Identifiers the core would misread or refuse. */
  CHECK(vz_plugin_load(&other, &in, &out, 0) == VZ_RESULT_REFUSED);
  CHECK(vz_plugin_load(&other, &in, &out, VZ_CORE_MODULE_ID) ==
        VZ_RESULT_REFUSED);
  CHECK(other.entry == NULL && out.pluginId == 0);
  in.eventEntry = NULL;
  CHECK(vz_plugin_load(&other, &in, &out, 0x00210000u) == VZ_RESULT_REFUSED);
  /* An unloaded context calls nothing. */
  Reset();
  CHECK(vz_log(&other, VZ_LEVEL_INFO, "x") == VZ_RESULT_REFUSED);
  CHECK(vz_send(&other, malloc(4), 4) == VZ_RESULT_REFUSED);
  CHECK(calls == 0);

  in.eventEntry = FakeEntry;
  CHECK(vz_plugin_load(&plugin, &in, &out, 0x00210000u) == VZ_RESULT_DONE);
  CHECK(out.pluginId == 0x00210000u && plugin.id == 0x00210000u);
}

static void TestPostAndLog(void) {
  Reset();
  CHECK(vz_post(&plugin, VZ_KIND_STATUS, 0x100, "beat", 4) == 0);
  CHECK(calls == 1 && seen.size == sizeof seen && seen.version == 1);
  CHECK(seen.source == 0x00210000u && seen.kinds == VZ_KIND_STATUS);
  CHECK(seen.class_ == 0x100 && seen.length == 4 && seen.stream == 0);
  CHECK(memcmp(seenBytes, "beat", 4) == 0);

  Reset();
  CHECK(vz_post_stream(&plugin, 9, VZ_KIND_USER_002, 0, NULL, 0) == 0);
  CHECK(seen.stream == 9 && seen.data == NULL && seen.length == 0);

  /* Whole values that select operations, and bytes without an address, are
   * refused without a call. */
  Reset();
  CHECK(vz_post(&plugin, VZ_KINDS_RELEASE, 0, NULL, 0) == VZ_RESULT_REFUSED);
  CHECK(vz_post(&plugin, VZ_KINDS_SEND, 0, NULL, 0) == VZ_RESULT_REFUSED);
  CHECK(vz_post(&plugin, VZ_KINDS_CANCEL, 0, NULL, 0) == VZ_RESULT_REFUSED);
  CHECK(vz_post(&plugin, VZ_KIND_STATUS, 0, NULL, 5) == VZ_RESULT_REFUSED);
  CHECK(vz_request(&plugin, VZ_KINDS_SEND, 0, 1, NULL, 0) == VZ_RESULT_REFUSED);
  CHECK(calls == 0);
  /* 0x201 is an ordinary event, not a release. */
  CHECK(vz_post(&plugin, 0x201, 0, NULL, 0) == 0 && calls == 1);

  /* A log line counts its NUL and is cut to what a line holds. */
  Reset();
  CHECK(vz_log(&plugin, VZ_LEVEL_WARNING, "n=%d %s", 7, "x") == 0);
  CHECK(seen.kinds == VZ_KIND_LOG && seen.class_ == VZ_CLASS_LOG_EVENT);
  CHECK(seen.level == VZ_LEVEL_WARNING && seen.length == 6);
  CHECK(strcmp((const char*)seenBytes, "n=7 x") == 0);
  {
    char longText[700];
    memset(longText, 'a', sizeof longText - 1);
    longText[sizeof longText - 1] = '\0';
    CHECK(vz_log(&plugin, VZ_LEVEL_INFO, "%s", longText) == 0);
    CHECK(seen.length == 512 && seenBytes[510] == 'a' && seenBytes[511] == 0);
    /* vz_log_text does not format: a % stays as it is. */
    CHECK(vz_log_text(&plugin, VZ_LEVEL_INFO, "100%s") == 0);
    CHECK(strcmp((const char*)seenBytes, "100%s") == 0);
  }
}

static void TestOutcomes(void) {
  /* Each outcome is the result word, or the entry's status when it left the
   * word alone (a level-0 line, or a refused call). */
  static const struct {
    int touch;
    int32_t result, status, expected;
  } cases[] = {
      {1, VZ_RESULT_DONE, 0, VZ_RESULT_DONE},
      {1, VZ_RESULT_REFUSED, 0, VZ_RESULT_REFUSED},
      {1, VZ_RESULT_NOT_ADMITTED, 0, VZ_RESULT_NOT_ADMITTED},
      {1, VZ_RESULT_NO_MEMORY, -1, VZ_RESULT_NO_MEMORY},
      {0, 0, 0, VZ_RESULT_DONE},
      {0, 0, -1, -1},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Reset();
    touchResult = cases[i].touch;
    answerResult = cases[i].result;
    answerStatus = cases[i].status;
    CHECK(vz_log(&plugin, VZ_LEVEL_DEBUG, "case %u", (unsigned)i) ==
          cases[i].expected);
  }
}

static void TestSendAndReply(void) {
  unsigned char request[20] = {0};
  vz_packet_header header;
  _IoctlParmsIn ioctl;
  uint32_t words[4] = {20, 0x02100000u, 5, 77};

  Reset();
  CHECK(vz_send_copy(&plugin, "abc", 3) == 0);
  CHECK(seen.kinds == VZ_KINDS_SEND && seen.source == plugin.id);
  CHECK(seen.length == 3 && memcmp(seenBytes, "abc", 3) == 0);
  CHECK(vz_send_copy(&plugin, "abc", 0) == VZ_RESULT_REFUSED && calls == 1);

  memcpy(request, words, sizeof words);
  memcpy(request + 16, "ping", 4);
  memset(&ioctl, 0, sizeof ioctl);
  ioctl.code = VZ_IOCTL_PACKET;
  ioctl.data = request;
  ioctl.length = 15;
  CHECK(vz_packet_header_of(&ioctl, &header) == 0); /* shorter than a header */
  ioctl.length = sizeof request;
  ioctl.code = VZ_IOCTL_CONFIG;
  CHECK(vz_packet_header_of(&ioctl, &header) == 0); /* not a packet */
  ioctl.code = VZ_IOCTL_PACKET;
  CHECK(vz_packet_header_of(&ioctl, &header) == 1);
  CHECK(header.length == 20 && header.target == 0x02100000u);
  CHECK(header.type == 5 && header.tag == 77);

  /* The reply: its own length, the request's target and type, the tag. */
  Reset();
  CHECK(vz_reply(&plugin, &header, 3, "pong!", 5) == 0);
  CHECK(seen.kinds == VZ_KINDS_SEND && seen.length == 21);
  memcpy(words, seenBytes, sizeof words);
  CHECK(words[0] == 21 && words[1] == 0x02100000u && words[2] == 5);
  CHECK(words[3] == 3 && memcmp(seenBytes + 16, "pong!", 5) == 0);
  Reset();
  CHECK(vz_reply(&plugin, &header, 0, NULL, 0) == 0 && seen.length == 16);
  CHECK(vz_reply(&plugin, &header, 0, NULL, 1) == VZ_RESULT_REFUSED);
  CHECK(vz_reply(&plugin, &header, 0, "x", UINT32_MAX - 15) ==
        VZ_RESULT_REFUSED);
  CHECK(calls == 1);
}

static void TestKeepReleaseRequest(void) {
  _WriteParmsIn write;
  _WriteParmsOut written;
  char block[4];
  memset(&write, 0, sizeof write);
  memset(&written, 0, sizeof written);
  CHECK(vz_keep_event(&write, &written) == NULL && written.keep == 0);
  write.data = block;
  CHECK(vz_keep_event(&write, &written) == block && written.keep == 1);

  Reset();
  CHECK(vz_release(&plugin, NULL) == VZ_RESULT_DONE && calls == 0);
  CHECK(vz_release(&plugin, block) == VZ_RESULT_DONE);
  CHECK(seen.kinds == VZ_KINDS_RELEASE && seen.data == block);
  CHECK(seen.source == plugin.id);

  Reset();
  CHECK(vz_request(&plugin, VZ_KIND_GATE, 0x01000000u, 4, "q", 1) == 0);
  CHECK(seen.source == 0 && seen.stream == 4 && seen.kinds == VZ_KIND_GATE);
  CHECK(seen.class_ == 0x01000000u && seen.length == 1);
  CHECK(vz_cancel(&plugin, 4) == 0);
  CHECK(seen.source == 0 && seen.kinds == VZ_KINDS_CANCEL);
}

static void TestMatchValues(void) {
  /* class, delivery match, direct match */
  static const uint32_t cases[][3] = {
      {0, 0, 0},
      {0x00000100u, 0x00000100u, 0x00000100u},
      {0x01000000u, 0x02000000u, 0x00800000u},
      {0x01000010u, 0x02000010u, 0x00800010u},
      {0x80000000u, 0, 0x40000000u},
      {0x40000000u, 0x80000000u, 0x20000000u},
      {0xFFFFFFFFu, 0xFEFFFFFFu, 0x7FFFFFFFu},
  };
  /* The macros are constant expressions. */
  static const uint32_t words[2] = {VZ_DELIVERY_MATCH(0x01000002u),
                                    VZ_DIRECT_MATCH(0x01000002u)};
  _LoadParmsOut info;
  size_t i;
  CHECK(words[0] == 0x02000002u && words[1] == 0x00800002u);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(vz_delivery_match(cases[i][0]) == cases[i][1]);
    CHECK(vz_direct_match(cases[i][0]) == cases[i][2]);
    CHECK((VZ_SUBSCRIBE_ALL & cases[i][1]) == cases[i][1]);
    CHECK((VZ_SUBSCRIBE_ALL_DIRECT & cases[i][2]) == cases[i][2]);
  }
  CHECK((VZ_SUBSCRIBE_ALL & 0x01000000u) == 0);

  memset(&info, 0, sizeof info);
  vz_subscribe(&info, VZ_KIND_STATUS | VZ_KIND_USER_400 | VZ_KIND_CONFIG,
               0x100);
  vz_subscribe(&info, VZ_KIND_STATUS, VZ_DELIVERY_MATCH(VZ_CLASS_DOCUMENT));
  vz_set_close_key(&info, 0x10);
  CHECK(info.subscriptionMasks[2] == 0x02000110u);
  CHECK(info.subscriptionMasks[8] == 0x100 &&
        info.subscriptionMasks[5] == 0x10);
  CHECK(info.subscriptionMasks[0] == 0 && info.subscriptionMasks[6] == 0);
  CHECK(vz_subscription_index(VZ_KIND_LOG) == 6);
  CHECK(vz_subscription_index(VZ_KIND_USER_400) == 8);
  CHECK(vz_subscription_index(VZ_KIND_CONFIG) == -1);
  CHECK(vz_subscription_index(VZ_KIND_GATE | VZ_KIND_LOG) == -1);
  /* The old names stay the same bits. */
  CHECK(VZ_KIND_1 == 0x001 && VZ_KIND_3 == 0x004 && VZ_KIND_6 == 0x020);
  CHECK(VZ_KIND_9 == 0x400 && VZ_KIND_BITS == 0x4FF);
}

/* The description a plugin exports: counts from the lists, texts as given. */
VZ_PLUGIN_DESCRIPTION("helpers", "3.0", "The helpers' own test",
                      VZ_POSTS(VZ_EVENT(VZ_KIND_STATUS, 0x100)),
                      VZ_TAKES(VZ_EVENT(VZ_KIND_GATE, 0x200),
                               VZ_EVENT(VZ_KIND_LOG, VZ_CLASS_LOG_EVENT)));

static void TestDescription(void) {
  const vz_plugin_description* d = &VZ_DESCRIPTION_SYMBOL;
  CHECK(d->size == sizeof *d);
  CHECK(sizeof *d == (sizeof(void*) == 4 ? 32u : 56u));
  CHECK(strcmp(d->name, "helpers") == 0 && strcmp(d->version, "3.0") == 0);
  CHECK(strcmp(d->summary, "The helpers' own test") == 0);
  CHECK(d->postCount == 1 && d->takeCount == 2);
  CHECK(d->posts[0].kinds == VZ_KIND_STATUS && d->posts[0].class_ == 0x100);
  CHECK(d->takes[0].kinds == VZ_KIND_GATE && d->takes[0].class_ == 0x200);
  CHECK(d->takes[1].kinds == VZ_KIND_LOG &&
        d->takes[1].class_ == VZ_CLASS_LOG_EVENT);
}

int main(void) {
  TestDescription();
  TestLoad();
  TestPostAndLog();
  TestOutcomes();
  TestSendAndReply();
  TestKeepReleaseRequest();
  TestMatchValues();
  return vzh_check_status("plugin_helpers_c_test");
}
