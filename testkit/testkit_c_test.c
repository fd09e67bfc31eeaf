/* <vuzozor/testkit.h> stands alone as strict C99. */
#include <vuzozor/testkit.h>

int testkit_header_is_c99(void);
int testkit_header_is_c99(void) {
  vzh_match match = {0};
  /* The waits and the injections take the same timeout and match forms as
   * the expects. */
  int (*expect_problem)(vzh_harness*, const char*, int) = vzh_expect_problem;
  int (*inject)(vzh_harness*, const vzh_match*, int32_t, uint32_t) =
      vzh_inject_result;
  match.what = VZH_LOG | VZH_POST;
  return (int)match.what + (expect_problem != 0) + (inject != 0);
}
