// MODE_ASAN is 1 in builds with AddressSanitizer, whichever compiler: code
// that pools memory or skips the exit-time clean-up does neither there, so
// that the sanitizer still sees every block and checks for leaks at exit.
#ifndef MODE_SHARED_ASAN_H_
#define MODE_SHARED_ASAN_H_

#if defined(__SANITIZE_ADDRESS__)
#define MODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODE_ASAN 1
#endif
#endif

#endif  // MODE_SHARED_ASAN_H_
