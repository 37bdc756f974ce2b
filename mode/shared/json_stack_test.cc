// Values nested as deep as the reader takes (and far deeper, when built in
// code) are read, decoded, written, printed, copied and released on a
// thread with a 1 MiB stack: none of these may recurse per level.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "mode/shared/json.h"
#include "mode/shared/util.h"

namespace shared {
namespace {

// The reader refuses anything deeper than this, so texts built to this depth sit exactly at the
// limit.
constexpr int kMaxDepth = 10000;

// Runs f on a new thread whose stack is 1 MiB.
void OnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{1} << 20), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr, [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                &f),
            0);
  // The thread reaches f through its address, so the join must happen before f leaves scope.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// This gives n opening then n closing brackets, so the depth is n; Arrays(3) is "[[[]]]".
std::string Arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }
// This gives n-1 wrappers around an innermost {}, so the depth is n; Objects(3) gives
// {"k":{"k":{}}}.
std::string Objects(int n) {
  std::string s;
  for (int k = 1; k < n; ++k) s += "{\"k\":";
  return s + "{}" + std::string(n - 1, '}');
}

// The text form of Objects(n).
std::string MapText(int n) {
  std::string s;
  for (int k = 1; k < n; ++k) s += "map[k:";
  return s + "map[]" + std::string(n - 1, ']');
}

struct Deep {
  static constexpr const char* kName = "Deep";
  std::optional<Array> list;
  ObjectPtr obj;
  RawJSON raw;
  template <class V>
  void Describe(V& v) {
    v("list", list);
    v("obj", obj);
    v("raw", raw);
  }
};

TEST(DeepValues, ReadWritePrintReleaseOnASmallStack) {
  OnSmallStack([] {
    const std::string arrays = Arrays(kMaxDepth), objects = Objects(kMaxDepth);
    for (const std::string& text : {arrays, objects}) {
      Result<Value> v = ParseJSON(text);
      ASSERT_TRUE(v.ok()) << v.error().message();
      Result<std::string> back = WriteJSON(*v);
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == text);
      Value copy = *v;  // shares; released after the original
      *v = Value();
      EXPECT_TRUE(TextForm(copy) == (text == arrays ? arrays : MapText(kMaxDepth)));
    }
    EXPECT_EQ(TextForm(*ParseJSON(Arrays(3))), "[[[]]]");
    EXPECT_EQ(TextForm(*ParseJSON(Objects(3))), "map[k:map[k:map[]]]");
    EXPECT_EQ(MapText(3), "map[k:map[k:map[]]]");
    EXPECT_FALSE(ParseJSON(Arrays(kMaxDepth + 1)).ok());
    EXPECT_FALSE(ParseJSON(Objects(kMaxDepth + 1)).ok());

    // Each member holds kMaxDepth-1 levels, so the record's own braces bring the text to the limit
    // exactly.
    const std::string rec = "{\"list\":" + Arrays(kMaxDepth - 1) + ",\"obj\":" + Objects(kMaxDepth - 1) +
                            ",\"raw\":" + Arrays(kMaxDepth - 1) + ",\"other\":" + Objects(kMaxDepth - 1) + "}";
    Result<Deep> d = DecodeRecord<Deep>(rec);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE(*WriteJSON(Value(*d->list)) == Arrays(kMaxDepth - 1));
    EXPECT_TRUE(*WriteJSON(Value(d->obj)) == Objects(kMaxDepth - 1));
    EXPECT_TRUE(d->raw.text == Arrays(kMaxDepth - 1));
    // One level too deep under an unknown member still fails, because skipped members are checked
    // too.
    EXPECT_FALSE(DecodeRecord<Deep>("{\"other\":" + Arrays(kMaxDepth) + "}").ok());
  });
}

TEST(DeepValues, BuiltFarDeeperInCode) {
  OnSmallStack([] {
    // Even k wrap v in an object {"k":v} and odd k wrap it in a one-element array, starting from
    // null.
    constexpr int kLevels = 200000;
    Value v;
    for (int k = 0; k < kLevels; ++k) {
      if (k % 2) {
        v = Value(Array{std::move(v)});
      } else {
        ObjectPtr o = NewObject();
        (*o)["k"] = std::move(v);
        v = Value(o);
      }
    }
    Result<std::string> text = WriteJSON(v);
    ASSERT_TRUE(text.ok());
    // Each of the 100000 arrays adds 2 characters, each object adds 6, and the innermost null adds
    // 4.
    EXPECT_EQ(text->size(), kLevels / 2 * 2 + kLevels / 2 * 6 + 4u);
    EXPECT_EQ(TextForm(v).size(), kLevels / 2 * 2 + kLevels / 2 * 7 + 5u);
    // Once v is dropped, copy owns the chain alone and releases it when the lambda ends.
    Value copy = v;
    v = Value();
  });
}

}  // namespace
}  // namespace shared
