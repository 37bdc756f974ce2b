// Unpacking of gzip data as it arrives, with a bound on what it may grow to.
#ifndef MODE_SHARED_PLATFORM_GZIP_H_
#define MODE_SHARED_PLATFORM_GZIP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// One gzip stream: one member or several back to back, fed in pieces.
class GzipReader {
 public:
  enum class State {
    kMore,    // all input taken; more may follow
    kFull,    // out reached the limit and the stream has more to give
    kBroken,  // not gzip, or damaged: nothing more comes out
  };

  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Appends what `in` unpacks to to `out`, never letting `out` grow past
  // `limit` bytes. Once kFull or kBroken came back, feed no more.
  State Feed(std::string_view in, std::string& out, size_t limit);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace platform

#endif  // MODE_SHARED_PLATFORM_GZIP_H_
