/* <vuzozor/testkit.h> stands alone as strict C99. */
#include <vuzozor/testkit.h>

int testkit_header_is_c99(void);
int testkit_header_is_c99(void) {
  vzh_match match = {0};
  match.what = VZH_LOG | VZH_POST;
  return (int)match.what;
}
