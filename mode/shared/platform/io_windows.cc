// Standard input and output go through the Win32 handles with ReadFile and
// WriteFile: no C runtime stream sits in between, so no text-mode newline
// or code-page translation touches the bytes (binary mode).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "mode/shared/platform/io.h"

namespace platform {

shared::Result<std::string> ReadStdin() {
  std::string data;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // A process started without standard input has nothing to read.
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return data;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      // Zero bytes from a successful read is the end of a file (or an
      // empty message on a pipe, which carries nothing either).
      if (n == 0) return data;
      data.append(buf, n);
      continue;
    }
    const DWORD err = ::GetLastError();
    // The writer closing its end of a pipe is how a pipe ends.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return data;
    return shared::Error("read standard input: Windows error " + std::to_string(err));
  }
}

void WriteStdout(std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count.
    const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    // A host that closed its end fails the write; nothing more to do.
    if (!::WriteFile(out, bytes.data(), want, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

void ExitNow() { ::ExitProcess(0); }

int64_t UnixSeconds() {
  // FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kEpochTicks = 116444736000000000;  // 1970-01-01
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Floor division, so that instants before 1970 still land on the second
  // that holds them.
  int64_t secs = (ticks - kEpochTicks) / kTicksPerSecond;
  if ((ticks - kEpochTicks) % kTicksPerSecond < 0) --secs;
  return secs;
}

}  // namespace platform
