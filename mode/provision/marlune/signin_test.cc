/*
 * Table test of mnbtPanelURL. It covers links built from bases with ports, paths to escape, an
 * existing query or fragment, and bases the URL check rejects, which come back trimmed and
 * otherwise unchanged.
 */
#include "mode/provision/marlune/signin.h"

#include <gtest/gtest.h>

namespace marlune {
namespace {

TEST(MnbtPanelURL, Links) {
  // The query keys come out sorted, so "password" precedes "username" in every link.
  const struct {
    const char* base;
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {" https://panel.test/// ", "alice01", "", "https://panel.test"},
      {"https://panel.test/", "alice01", "p w&x",
       "https://panel.test/user/idcdl.php?gn=logine&password=p+w%26x&username=alice01"},
      {"HTTP://Panel.test:8888/sub", "u", "pw", "http://Panel.test:8888/sub/user/idcdl.php?gn=logine&password=pw&username=u"},
      // The appended path lands in the query or the fragment when the base has one.
      {"https://panel.test/?gn=x&b=1+2&bad=%zz&c;d=1", "u", "pw",
       "https://panel.test/?b=1+2&gn=logine&password=pw&username=u"},
      {"https://panel.test/a b/中", "u", "pw",
       "https://panel.test/a%20b/%E4%B8%AD/user/idcdl.php?gn=logine&password=pw&username=u"},
      {"https://panel.test/#top", "u", "pw",
       "https://panel.test/?gn=logine&password=pw&username=u#top/user/idcdl.php"},
      {"panel.test", "u", "pw", "panel.test/user/idcdl.php?gn=logine&password=pw&username=u"},
      // Not read as URLs: the base itself comes back.
      {"https://panel.test:80x", "u", "pw", "https://panel.test:80x"},
      {"https://pa nel.test", "u", "pw", "https://pa nel.test"},
      {"https://panel.test/%zz", "u", "pw", "https://panel.test/%zz"},
      {"1.2.3.4:8888", "u", "pw", "1.2.3.4:8888"},
      {"://panel.test", "u", "pw", "://panel.test"},
      {"https://panel.test/\x01", "u", "pw", "https://panel.test/\x01"},
      {"https://[::1", "u", "pw", "https://[::1"},
  };
  // The base is printed with any mismatch.
  for (const auto& c : cases) EXPECT_EQ(mnbtPanelURL(c.base, c.user, c.password), c.want) << c.base;
}

}  // namespace
}  // namespace marlune
