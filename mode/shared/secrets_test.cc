#include "mode/shared/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "mode/shared/json.h"
#include "tests/support/base64.h"

namespace shared {
namespace {

// Changes under every encoding: "/", "+", "=", "&", "?" and ">".
constexpr std::string_view kOdd = "s3cr/t+k=y&?>";
constexpr std::string_view kPlain = "plainsecret42";

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { ForgetSecrets(); }
  void TearDown() override { ForgetSecrets(); }
};

struct Case {
  const char* name;
  std::string_view secret;
  std::string text;
  std::string want;
};

template <size_t N>
void RunTable(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    ForgetSecrets();
    AddSecret(c.secret);
    EXPECT_EQ(MaskSecretsIn(c.text), c.want) << c.name;
  }
}

TEST_F(Secrets, TextForms) {
  const Case cases[] = {
      {"literal", kOdd, "bad key s3cr/t+k=y&?> given", "bad key *** given"},
      {"literal twice", kPlain, "plainsecret42,plainsecret42", "***,***"},
      {"plain absent", kPlain, "plainsecret4 is close", "plainsecret4 is close"},
      {"json slash", kOdd, R"({"error":"s3cr\/t+k=y&?>"})", R"({"error":"***"})"},
      {"json unicode", kOdd, R"(s3cr\u002ft\u002Bk\u003dy\u0026?\u003e!)", "***!"},
      {"json twice", kOdd, R"({\"raw\":\"s3cr\\\/t+k=y&?>\"})", R"({\"raw\":\"***\"})"},
      {"percent upper", kOdd, "client_secret=s3cr%2Ft%2Bk%3Dy%26%3F%3E&code=1", "client_secret=***&code=1"},
      {"percent lower", kOdd, "s3cr%2ft%2bk%3dy%26%3f%3e", "***"},
      {"percent space", "pass word!x", "p=pass+word%21x&q=pass%20word!x", "p=***&q=***"},
      {"percent in json", kOdd, R"(\"s3cr%2Ft%2Bk%3Dy%26%3F%3E\")", R"(\"***\")"},
      {"non-ascii", "\xE5\xAF\x86\xE7\xA0\x81" "Abc1", R"(k=\u5bc6\u7801Abc1)", "k=***"},
      {"surrogate pair", "x\xF0\x9F\x98\x80yz12", R"(x\ud83d\ude00yz12 ok)", "*** ok"},
      {"others stand", kOdd, "x\\q%zz+s3cr/t+k=y&?>+%41", "x\\q%zz+***+%41"},
  };
  RunTable(cases);
}

TEST_F(Secrets, Base64Forms) {
  const Case cases[] = {
      {"alone", kOdd, "334 czNjci90K2s9eSY/Pg==", "334 ***=="},
      {"alone url-safe", kOdd, "t=czNjci90K2s9eSY_Pg;", "t=***;"},
      {"user:secret", kOdd, "Authorization: Basic dXNlcjpzM2NyL3Qraz15Jj8+", "Authorization: Basic dXNlcj***"},
      {"user:secret url-safe", kOdd, "dXNlcjpzM2NyL3Qraz15Jj8-", "dXNlcj***"},
      {"auth plain", kOdd, "535 AHVzZXIAczNjci90K2s9eSY/Pg== refused", "535 AHVzZXIA***== refused"},
      {"auth plain url-safe", kOdd, "AHVzZXIAczNjci90K2s9eSY_Pg", "AHVzZXIA***"},
      {"third alignment", kOdd, "AHVzAHMzY3IvdCtrPXkmPz4=", "AHVzA***="},
      {"plain secret", kPlain, "cGxhaW5zZWNyZXQ0Mg==", "***=="},
      {"in json escape", kOdd, R"("AHVzZXIAczNjci90K2s9eSY\/Pg==")", R"("AHVzZXIA***==")"},
      {"percent-encoded", kOdd, "auth=AHVzZXIAczNjci90K2s9eSY%2FPg%3D%3D", "auth=AHVzZXIA***%3D%3D"},
      {"unrelated base64", kOdd, "id=QUJDREVGR0hJSktM", "id=QUJDREVGR0hJSktM"},
  };
  RunTable(cases);
}

// Encodings stacked on each other, in any order and up to three deep,
// and a percent-encoder that leaves "+" as it is.
TEST_F(Secrets, StackedForms) {
  constexpr std::string_view kKey = "Kx9/f3a+Secret77";
  const Case cases[] = {
      {"json then percent", kKey, "return=https://h.test/r?d=Kx9%5C%2Ff3a%2BSecret77&x=1",
       "return=https://h.test/r?d=***&x=1"},
      {"\\u escapes then percent", kKey, "d=Kx9%5Cu002ff3a%5Cu002BSecret77", "d=***"},
      {"percent twice", kKey, "d=Kx9%252Ff3a%252BSecret77", "d=***"},
      {"json twice then percent", kKey, "d=Kx9%5C%5C%5C%2Ff3a%2BSecret77", "d=***"},
      {"percent then json", kKey, R"({"u":"Kx9%2Ff3a%2BSecret77"})", R"({"u":"***"})"},
      {"percent inside base64", kKey, "a2V5PUt4OSUyRmYzYSUyQlNlY3JldDc3Jm49MQ==", "a2V5P***Jm49MQ=="},
      {"json inside base64", kOdd, "eyJrIjoiczNjclwvdCtrPXkmPz4ifQ==", "eyJrIjoi***ifQ=="},
      {"base64 inside base64", kPlain, "Y0d4aGFXNXpaV055WlhRME1nPT0=", "***PT0="},
      {"base64 in json, percent-encoded", kOdd, "%7B%22a%22%3A%22AHVzZXIAczNjci90K2s9eSY%5C%2FPg%3D%3D%22%7D",
       "%7B%22a%22%3A%22AHVzZXIA***%3D%3D%22%7D"},
      {"reply lines, form-encoded", kOdd, "r=535+5.7.8+AHVzZXIAczNjci9%0A5.7.8+0K2s9eSY%2FPg%3D%3D",
       "r=535+5.7.8+AHVzZXIA***%0A5.7.8+***%3D%3D"},
      {"plus kept", "Sk/9+q=Z&w7SE?>~~CRETv", "u=Sk%2F9+q%3DZ%26w7SE%3F%3E~~CRETv&z=1", "u=***&z=1"},
      {"plus kept and blank", "a+b c/d=ef", "x=a+b+c%2Fd%3Def", "x=***"},
  };
  RunTable(cases);
}

using test_support::Base64;

// The AUTH PLAIN payload at each byte alignment, its base64 cut over two
// and over three lines at every digit, with each line break an echo may
// carry (an SMTP reply's lines among them): every digit that carries a bit
// of the secret is masked, and no other.
TEST_F(Secrets, SplitEchoesMaskEveryPiece) {
  const struct {
    std::string_view first;  // what opens the first line
    std::string_view brk;    // between two lines
  } forms[] = {
      {"", "\n"},
      {"", "\r\n"},
      {"", "\\n"},
      {"", "\\r\\n"},
      {"535-5.7.8 ", "\r\n535-5.7.8 "},
      {"535 ", "\n535 "},
      {"535 5.7.8 ", "\n5.7.8 "},
  };
  AddSecret(kOdd);
  for (size_t lead = 3; lead < 6; ++lead) {
    const std::string payload = std::string("\0user\0", 6).substr(0, lead) + std::string(kOdd);
    const std::string b64 = Base64(payload);
    const size_t digits = b64.find('=') == std::string::npos ? b64.size() : b64.find('=');
    const size_t lo = 8 * lead / 6;
    const size_t hi = (8 * (lead + kOdd.size()) - 1) / 6 + 1;
    // b64[b, e), its digits that carry the secret as "***".
    auto shown = [&](size_t b, size_t e) {
      const size_t mb = std::clamp(lo, b, e);
      const size_t me = std::clamp(hi, b, e);
      if (mb == me) return b64.substr(b, e - b);
      return b64.substr(b, mb - b) + "***" + b64.substr(me, e - me);
    };
    for (const auto& f : forms) {
      for (size_t p1 = 1; p1 < digits; ++p1) {
        for (size_t p2 = p1; p2 < digits; ++p2) {
          // p2 == p1: two lines; otherwise three.
          std::string text(f.first), want(f.first);
          text += b64.substr(0, p1);
          want += shown(0, p1);
          if (p2 > p1) {
            text += std::string(f.brk) + b64.substr(p1, p2 - p1);
            want += std::string(f.brk) + shown(p1, p2);
          }
          text += std::string(f.brk) + b64.substr(p2) + " end";
          want += std::string(f.brk) + shown(p2, b64.size()) + " end";
          if (MaskSecretsIn(text) != want) {
            ADD_FAILURE() << "lead " << lead << " cut at " << p1 << "," << p2 << ":\n" << text << "\n"
                          << MaskSecretsIn(text) << "\nwant\n" << want;
            return;
          }
        }
      }
    }
  }
}

// The AUTH PLAIN payload "\0user\0s3cr/t+k=y&?>" split over two reply
// lines, or cut short: each piece that carries at least four bytes of
// the secret is masked; other runs stand.
TEST_F(Secrets, SplitAndCutEchoes) {
  const Case cases[] = {
      {"split", kOdd, "535-5.7.8 AHVzZXIAczNjci9\n535 5.7.8 0K2s9eSY/Pg==", "535-5.7.8 AHVzZXIA***\n535 5.7.8 ***=="},
      {"split early", kOdd, "AHVzZXIAczNjci\n90K2s9eSY/Pg==", "AHVzZXIA***\n***=="},
      {"cut short", kOdd, "535 AHVzZXIAczNjci90K2s...", "535 AHVzZXIA***..."},
      {"cut at a lone digit", kOdd, "AHVzZXIAczNjci90K", "AHVzZXIA***"},
      {"cut too short", kOdd, "AHVzZXIAczNj", "AHVzZXIAczNj"},
      {"cut at a line's end", kOdd, "535-AHVzZXIAczNjci90K2s\n535 other text", "535-AHVzZXIA***\n535 other text"},
      {"begun on a line", kOdd, "535-begins\n535 ci90K2s9eSY/Pg==", "535-begins\n535 ***=="},
      {"plain split", kPlain, "cGxhaW5zZW\nNyZXQ0Mg==", "***\n***=="},
  };
  RunTable(cases);
}

TEST_F(Secrets, ShortSecretsOnlyAsWords) {
  const Case cases[] = {
      {"reply code", "5", "535 5.7.8 Authentication credentials invalid",
       "535 5.7.8 Authentication credentials invalid"},
      {"word", "5", "wrong password 5.", "wrong password ***."},
      {"form value", "5", "user=a&password=5&x=1", "user=a&password=***&x=1"},
      {"percent word", "a b", "pw=a+b&x=ab", "pw=***&x=ab"},
      {"quoted", "abc", "Invalid AppCode `abc` (abc)", "Invalid AppCode `***` (***)"},
      {"inside a word", "pw1", "pw1x xpw1 pw1-2 pw1", "pw1x xpw1 pw1-2 ***"},
      {"json word", "a/b", R"("a\/b")", R"("***")"},
      {"base64 alone", "5", "334 NQ==", "334 ***=="},
      {"base64 auth plain", "pw12", "AHUAcHcxMg==", "AHUA***=="},
      {"base64 user:pw", "pw12", "Basic dTpwdzEy", "Basic dT***"},
      {"base64 inside a decoded word", "pw12", "dXB3MTI=", "dXB3MTI="},
      {"not text", "5", "//5NQ//", "//5NQ//"},
      {"a reply code equal to it", "535", "535 5.7.8 Authentication credentials invalid",
       "535 5.7.8 Authentication credentials invalid"},
      {"in a reply's text", "535", "535 5.7.8 password 535 refused", "535 5.7.8 password *** refused"},
      {"reply codes of later lines", "550", "535-a\n550 5.7.1 b\n550-c", "535-a\n550 5.7.1 b\n550-c"},
      {"a number that opens no reply", "535", "535x 535: 535", "535x ***: ***"},
  };
  RunTable(cases);
}

// A number cannot carry "***": one that shows a secret is written as a
// text; other numbers stay numbers.
TEST_F(Secrets, NumbersThatShowASecretBecomeTexts) {
  AddSecret("73915208461273");
  Result<Value> v = ParseJSON(R"({"appcode":73915208461273,"n":[7391520846127,1.5,-73915208461273]})");
  ASSERT_TRUE(v.ok());
  Result<std::string> line = WriteJSON(*v, MaskSecretsIn);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"appcode":"***","n":[7391520846127,1.5,"-***"]})");
}

TEST_F(Secrets, NoSecretsLeaveTextAlone) {
  EXPECT_FALSE(HasSecrets());
  EXPECT_EQ(MaskSecretsIn("s3cr/t+k=y&?>"), "s3cr/t+k=y&?>");
  AddSecret("");
  EXPECT_FALSE(HasSecrets());
  AddSecret(kOdd);
  AddSecret(kPlain);
  EXPECT_TRUE(HasSecrets());
  EXPECT_EQ(MaskSecretsIn("a s3cr/t+k=y&?> b plainsecret42 c"), "a *** b *** c");
  AddSecret("k1");
  AddSecret("s2");
  EXPECT_EQ(MaskSecretsIn("key k1, secret s2"), "key ***, secret ***");
  EXPECT_EQ(MaskSecretsIn(""), "");
  ForgetSecrets();
  EXPECT_EQ(MaskSecretsIn("plainsecret42"), "plainsecret42");
}

// A long text is looked at in windows: an echo masks alike wherever it
// stands, across a window's edge included, and a short secret is not
// taken for a word at an edge.
TEST_F(Secrets, LongTextsMaskAlikeAtEveryOffset) {
  const Case cases[] = {
      {"json", kOdd, R"({"e":"s3cr\/t+k=y\u0026?\u003e"})", R"({"e":"***"})"},
      {"split", kOdd, "AHVzZXIAczNjci9\n535 5.7.8 0K2s9eSY/Pg==", "AHVzZXIA***\n535 5.7.8 ***=="},
      {"short", "5", "535 5.7.8 pw 5", "535 5.7.8 pw ***"},
  };
  const std::string filler(17000, ' ');
  for (const Case& c : cases) {
    ForgetSecrets();
    AddSecret(c.secret);
    for (size_t at = 15700; at < 17000; at += 2) {
      const std::string text = filler.substr(0, at) + c.text + filler.substr(0, 50);
      const std::string want = filler.substr(0, at) + c.want + filler.substr(0, 50);
      if (MaskSecretsIn(text) != want) {
        ADD_FAILURE() << c.name << " at " << at;
        break;
      }
    }
  }
}

// Random texts built of the pieces that trouble a masker (escapes, cut
// escapes, percent signs, base64 of the secrets, bad UTF-8): masking never
// breaks the JSON line, and no long secret is left in the text.
TEST_F(Secrets, MaskingKeepsJSONValid) {
  const std::string secrets[] = {std::string(kOdd), std::string(kPlain), "5", "a\"b\\c"};
  const std::string pieces[] = {"s3cr",  "/t+k", "=y&?>", "\\",     "\\u",   "\\u00",   "\\ud83d", "\\/",
                                "%",     "%2F",  "%2",    "+",      "czNj",  "ci90",    "K2s9",    "eSY/Pg==",
                                "AHVz",  "ZXIA", "\xE5",  "\xAF\x86", "\xff", "5",      " ",       "\"",
                                "plain", "secret42", "cGxhaW5z", "ZWNyZXQ0Mg", "a\"b\\c", "\\\"", "\n", "\0"};
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    ForgetSecrets();
    std::vector<std::string> added;
    for (const std::string& s : secrets) {
      if (rng() % 2) {
        AddSecret(s);
        added.push_back(s);
      }
    }
    std::string text;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const std::string masked = MaskSecretsIn(text);
    ObjectPtr o = NewObject();
    (*o)[text] = text;
    Result<std::string> line = WriteJSON(Value(o), MaskSecretsIn);
    ASSERT_TRUE(line.ok());
    Result<Value> back = ParseJSON(*line);
    ASSERT_TRUE(back.ok()) << *line;
    for (const std::string& s : added) {
      if (s.size() >= 6 && masked.find(s) != std::string::npos) {
        ADD_FAILURE() << "left " << s << " in " << masked;
      }
    }
  }
}

}  // namespace
}  // namespace shared
