// Process input and output and the clock, the frame's only contact with the
// operating system. One backend per operating system implements this header.
#ifndef MODE_SHARED_PLATFORM_IO_H_
#define MODE_SHARED_PLATFORM_IO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mode/shared/result.h"

namespace platform {

// Reads standard input to its end, with no size limit.
shared::Result<std::string> ReadStdin();

// Writes the bytes to standard output in one go, retrying short writes.
// A failed write is not reported: there is nobody left to tell.
void WriteStdout(std::string_view bytes);

// Ends the process with status 0, once its one line is out, without the
// libraries' exit-time clean-up (OpenSSL frees all it set up), which is
// wasted work in a process that ends here. Builds with leak checks exit
// normally, so that the checks still run.
[[noreturn]] void ExitNow();

// The current time as whole seconds since the Unix epoch, UTC.
int64_t UnixSeconds();

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_IO_H_
