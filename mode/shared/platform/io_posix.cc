/*
 * Implements io.h on POSIX with raw read and write on the standard descriptors, so no stdio
 * buffering stands between the bytes and the host. The calls share no state, except that
 * WriteStdout sets SIGPIPE to be ignored for the whole process.
 */
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mode/shared/asan.h"
#include "mode/shared/platform/io.h"

namespace platform {

shared::Result<std::string> ReadStdin() {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read of 0 bytes is the end of input; an interrupted read is retried.
    if (n == 0) return data;
    if (errno == EINTR) continue;
    return shared::Error(std::string("read standard input: ") + std::strerror(errno));
  }
}

void WriteStdout(std::string_view bytes) {
  // A host that closed its end must not turn into a killed process.
  ::signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void ExitNow() {
#if defined(MODE_ASAN)
  std::exit(0);
#else
  ::_exit(0);
#endif
}

int64_t UnixSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace platform
