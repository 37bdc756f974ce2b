/*
 * Tests GzipReader against data packed by test_support::Gzip, fed in pieces through FeedAll. The
 * output must be the same for any piece size and across members back to back. It must stop at
 * exactly the limit with kFull, and broken input must give kBroken while keeping what was unpacked
 * before the fault.
 */
#include "mode/shared/platform/gzip.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_http.h"

namespace {

using platform::GzipReader;
using State = GzipReader::State;

// Feeds the data in pieces of the given size; the last state.
State FeedAll(GzipReader& r, const std::string& data, size_t piece, std::string& out, size_t limit) {
  State s = State::kMore;
  // Feeding stops at the first state other than kMore, as the reader asks; substr shortens the
  // last piece.
  for (size_t i = 0; i < data.size() && s == State::kMore; i += piece) {
    s = r.Feed(std::string_view(data).substr(i, piece), out, limit);
  }
  return s;
}

TEST(GzipReader, UnpacksInAnyPiecesAndMembersBackToBack) {
  std::string text;
  // The text comes to well over the reader's 16384-byte output buffer, so it takes several rounds.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const std::string packed = test_support::Gzip(text) + test_support::Gzip("tail");
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
    GzipReader r;
    std::string out;
    EXPECT_EQ(FeedAll(r, packed, piece, out, 1 << 20), State::kMore) << piece;
    EXPECT_EQ(out, text + "tail") << piece;
  }
}

TEST(GzipReader, StopsAtTheLimit) {
  const std::string zeros(1 << 20, '\0');
  const std::string packed = test_support::Gzip(zeros);
  // 16383 and 16384 put the limit just inside and exactly at the end of one internal buffer; 0
  // allows no output at all.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{100000}}) {
    GzipReader r;
    std::string out;
    EXPECT_EQ(FeedAll(r, packed, 512, out, limit), State::kFull) << limit;
    EXPECT_EQ(out, std::string(limit, '\0'));
  }
  // Exactly the limit with nothing beyond is no overflow.
  GzipReader r;
  std::string out;
  // With a limit equal to the whole output, the reader returns kMore, not kFull.
  EXPECT_EQ(FeedAll(r, packed, packed.size(), out, zeros.size()), State::kMore);
  EXPECT_EQ(out.size(), zeros.size());
}

TEST(GzipReader, BrokenInputKeepsWhatCameBefore) {
  const std::string good = test_support::Gzip("good part");
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  std::string damaged = test_support::Gzip(std::string(100000, 'd'));
  // Flipping bits in the middle damages the deflate data; only the state is checked below.
  damaged[damaged.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"not gzip", "plain text, not gzip", ""},
      {"trailing garbage", good + "garbage!", "good part"},
      {"zlib, not gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), ""},
  };
  for (const Case& c : cases) {
    GzipReader r;
    std::string out;
    EXPECT_EQ(r.Feed(c.data, out, 1 << 20), State::kBroken) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  GzipReader r;
  std::string out;
  EXPECT_EQ(r.Feed(damaged, out, 1 << 20), State::kBroken);
}

}  // namespace
