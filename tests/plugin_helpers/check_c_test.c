/* CHECK of <vuzozor/testkit_check.h> goes on after a failure and the
 * status counts it: two checks fail here on purpose. */
#include <vuzozor/testkit_check.h>

int main(void) {
  int evaluated = 0;
  CHECK(1 + 1 == 2);
  CHECK(1 + 1 == 3);
  CHECK(++evaluated == 0); /* the condition is evaluated once */
  if (vzh_check_failures() != 2 || evaluated != 1) return 2;
  if (vzh_check_status("check_c_test") != 1) return 3;
  fprintf(stderr, "counted once each\n");
  return 0;
}
