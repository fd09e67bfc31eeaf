/* echo's tests on the plugin test kit, in plain C: a packet for plugin
 * number 0x011 comes back whole with its number in the fourth word, the
 * reader logs each reply, other plugin numbers are not its, and Close ends
 * the reader. */
#include <stdio.h>
#include <string.h>
#include <vuzozor/testkit.h>
#include <vuzozor/testkit_check.h>

#define ECHO_TARGET 0x01100000u

static uint32_t word(const vzh_capture* capture, int index) {
  uint32_t value;
  memcpy(&value, capture->data + 4 * index, sizeof value);
  return value;
}

int main(void) {
  const vzh_capture* reply;
  vzh_harness* h = vzh_new(NULL);
  if (h == NULL) return 1;
  CHECK(vzh_add_plugin(h, "echo") == 0);
  CHECK(vzh_start(h) == 1);

  CHECK(vzh_push_packet(h, 5, ECHO_TARGET, "hello, echo", 11) == 0);
  reply = vzh_expect_send(h, "hello, echo", 0);
  CHECK(reply != NULL);
  if (reply != NULL) {
    CHECK(reply->length == 27);
    CHECK(strcmp(reply->plugin, "echo.so") == 0);
    CHECK(word(reply, 0) == 27 && word(reply, 1) == ECHO_TARGET);
    CHECK(word(reply, 2) == 5 && word(reply, 3) == 1); /* reply number 1 */
  }
  CHECK(vzh_expect_log(
            h, "echo: answered packet 1 (type 5, 27 bytes): hello, echo", 0) !=
        NULL);

  /* Unprintable payload bytes are logged as '.', the reply is unchanged. */
  CHECK(vzh_push_packet(h, 9, ECHO_TARGET | 0x5, "a\001b", 3) == 0);
  reply = vzh_expect_send(h, "a\001b", 0);
  CHECK(reply != NULL && word(reply, 3) == 2);
  CHECK(vzh_expect_log(h, "answered packet 2 (type 9, 19 bytes): a.b", 0) !=
        NULL);

  /* Plugin number 0x012 is the console's, not echo's: nothing comes back. */
  {
    vzh_match any_send;
    memset(&any_send, 0, sizeof any_send);
    any_send.what = VZH_SEND;
    CHECK(vzh_push_packet(h, 5, 0x01200000u, "not mine", 8) == 0);
    CHECK(vzh_expect_none(h, &any_send, 200) == 1);
  }

  CHECK(vzh_close(h, 0) == VZH_OK);
  CHECK(vzh_expect_log(h, "echo: reader stopped after 2 replies", 0) != NULL);
  vzh_free(h);
  return vzh_check_status("echo_test");
}
