/*
 * testkit_check.h: one check for tests written in C.
 *
 * Header only, C99 and C++, on <stdio.h> alone: it needs neither the kit's
 * library nor the plugin header. CHECK(condition) goes on after a failed
 * condition, printing "file:line: failed: condition" on standard error and
 * counting it; vzh_check_status() at the end of main gives the program's
 * exit status:
 *
 *   #include <vuzozor/testkit_check.h>
 *
 *   int main(void) {
 *     CHECK(1 + 1 == 2);
 *     return vzh_check_status("my_test");
 *   }
 *
 * The count is one per source file that includes this header: keep a test's
 * checks in one file, or report each file's vzh_check_failures().
 */
#ifndef VZ_TESTKIT_CHECK_H_
#define VZ_TESTKIT_CHECK_H_

#include <stdio.h>

#ifdef CHECK
#error "CHECK is defined already: include <vuzozor/testkit_check.h> first"
#endif

static inline int* vzh_check_count(void) {
  static int failures;
  return &failures;
}

static inline void vzh_check_failed(const char* file, int line,
                                    const char* condition) {
  fprintf(stderr, "%s:%d: failed: %s\n", file, line, condition);
  ++*vzh_check_count();
}

/* The checks that failed so far in this source file. */
static inline int vzh_check_failures(void) { return *vzh_check_count(); }

/* 0 when every check held, with "<name>: passed" on standard output;
 * otherwise "<name>: <n> checks failed" on standard error, and 1. */
static inline int vzh_check_status(const char* name) {
  const int failures = vzh_check_failures();
  if (failures == 0) {
    printf("%s: passed\n", name);
    return 0;
  }
  fprintf(stderr, "%s: %d checks failed\n", name, failures);
  return 1;
}

#define CHECK(condition)                                                \
  do {                                                                  \
    if (!(condition)) vzh_check_failed(__FILE__, __LINE__, #condition); \
  } while (0)

#endif /* VZ_TESTKIT_CHECK_H_ */
