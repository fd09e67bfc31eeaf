// parent_as [--child-too | --child-only] USER CORE [ARGS...]
//
// Starts CORE as a child and then becomes USER itself, so that CORE, still
// running as root, finds a parent of USER (with --child-too the child becomes
// USER as well before it execs; with --child-only only the child does, and
// the parent stays as it was). Forwards SIGINT and SIGTERM to the child and
// exits with its status.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

pid_t child = -1;

void Forward(int signal) {
  if (child > 0) kill(child, signal);
}

bool BecomeUser(const passwd& user) {
  return setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 &&
         setuid(user.pw_uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool childToo = false;
  bool parentToo = true;
  if (argc > 1 && std::strcmp(argv[1], "--child-too") == 0) {
    childToo = true;
    ++first;
  } else if (argc > 1 && std::strcmp(argv[1], "--child-only") == 0) {
    childToo = true;
    parentToo = false;
    ++first;
  }
  if (argc - first < 2) {
    std::fprintf(stderr,
                 "usage: parent_as [--child-too | --child-only] USER CORE "
                 "[ARGS...]\n");
    return 2;
  }
  const passwd* entry = getpwnam(argv[first]);
  if (entry == nullptr) {
    std::fprintf(stderr, "parent_as: no user %s\n", argv[first]);
    return 2;
  }
  const passwd user = *entry;

  int go[2];
  if (pipe(go) != 0) return 2;
  child = fork();
  if (child == 0) {
    char ready;
    close(go[1]);
    // Wait until the parent has changed its user.
    if (read(go[0], &ready, 1) != 1) _exit(125);
    if (childToo && !BecomeUser(user)) _exit(124);
    execv(argv[first + 1], argv + first + 1);
    _exit(127);
  }
  close(go[0]);
  if (parentToo && !BecomeUser(user)) {
    std::perror("parent_as: cannot change user");
    kill(child, SIGKILL);
    return 2;
  }
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  if (write(go[1], "x", 1) != 1) return 2;
  close(go[1]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
