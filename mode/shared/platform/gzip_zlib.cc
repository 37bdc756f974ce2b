// GzipReader on zlib.
#include "mode/shared/platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace platform {

struct GzipReader::Stream {
  z_stream z{};
  bool ready = false;     // inflateInit2 succeeded
  bool between = false;   // one member ended; the next has not begun
};

GzipReader::GzipReader() : stream_(std::make_unique<Stream>()) {
  // 16 + 15: a gzip wrapper (no zlib or raw deflate), the largest window.
  stream_->ready = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipReader::~GzipReader() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

GzipReader::State GzipReader::Feed(std::string_view in, std::string& out, size_t limit) {
  Stream& s = *stream_;
  if (!s.ready) return State::kBroken;
  unsigned char buf[16384];
  while (!in.empty() || !s.between) {
    if (s.between) {
      // Bytes after a whole member start another one.
      if (inflateReset(&s.z) != Z_OK) return State::kBroken;
      s.between = false;
    }
    const size_t take = std::min<size_t>(in.size(), UINT_MAX);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(take);
    s.z.next_out = buf;
    s.z.avail_out = sizeof buf;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = sizeof buf - s.z.avail_out;
    in.remove_prefix(take - s.z.avail_in);
    const size_t room = limit - std::min(limit, out.size());
    out.append(reinterpret_cast<const char*>(buf), std::min(produced, room));
    if (produced > room) return State::kFull;
    if (rc == Z_STREAM_END) {
      s.between = true;
      continue;
    }
    if (rc == Z_BUF_ERROR && produced == 0) return State::kMore;  // needs input
    if (rc != Z_OK) return State::kBroken;
    // A full buffer may leave output pending: go round again.
    if (in.empty() && produced < sizeof buf) return State::kMore;
  }
  return State::kMore;
}

}  // namespace platform
