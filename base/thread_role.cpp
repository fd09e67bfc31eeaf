/*
 * Defines the two role objects that the whole process shares.
 */
#include "base/thread_role.h"

ThreadRole mainThreadRole("main thread");
ThreadRole ioThreadRole("I/O thread");
