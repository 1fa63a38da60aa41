/* hook_floor: the least a hook command can do, for the benchmark's floor.
 *
 * Usage: hook_floor [ARG...] (arguments are ignored)
 * Reads standard input (at most 64 KiB, as the hook does), connects to HOME/.tallo/agent.sock and
 * writes one event line, then exits 0. No JSON, no C++ runtime, no set-up: what remains of its
 * time is what the kernel, the loader, the C library and the listener cost any program that
 * delivers an event, and the hook is measured against it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  static char input[64 * 1024];
  size_t have = 0;
  while (have < sizeof input) {
    const ssize_t n = read(STDIN_FILENO, input + have, sizeof input - have);
    if (n <= 0) break;
    have += (size_t)n;
  }

  const char* home = getenv("HOME");
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (home == NULL || snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.tallo/agent.sock", home) >=
                          (int)sizeof addr.sun_path) {
    return 0;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) == 0) {
    char line[128];
    const int len = snprintf(line, sizeof line,
                             "{\"tool\":\"claude\",\"kind\":\"PreToolUse\",\"sessionId\":\"\","
                             "\"ts\":%lld}\n",
                             (long long)time(NULL));
    if (len > 0 && len < (int)sizeof line) (void)send(fd, line, (size_t)len, MSG_NOSIGNAL);
  }
  close(fd);
  return 0;
}
