#include "mode/shared/platform/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_http.h"
#include "tests/support/run_program.h"

namespace platform::trust_store {
namespace {

namespace fs = std::filesystem;

// A tree of folders and files under a temporary root: "a/" a folder,
// "a/b" an empty file, "a -> b" a symbolic link.
class Tree {
 public:
  explicit Tree(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      const size_t arrow = e.find(" -> ");
      if (arrow != std::string::npos) {
        const fs::path link = At(e.substr(0, arrow));
        fs::create_directories(link.parent_path());
        fs::create_symlink(e.substr(arrow + 4), link);
      } else if (e.back() == '/') {
        fs::create_directories(At(e));
      } else {
        fs::create_directories(fs::path(At(e)).parent_path());
        dir_.Write(e, "");
      }
    }
  }
  std::string At(const std::string& relative) const { return dir_.path() + "/" + relative; }
  // The paths, made absolute.
  std::vector<std::string> All(const std::vector<std::string>& relative) const {
    std::vector<std::string> out;
    for (const std::string& r : relative) out.push_back(At(r));
    return out;
  }

 private:
  test_support::TempDir dir_;
};

TEST(TrustStore, FolderAndBundleByOrder) {
  const std::vector<std::string> folders = {"certs", "hash"};
  const std::vector<std::string> bundles = {"certs/bundle.crt", "pki/bundle.crt", "cert.pem"};
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string want_folder;  // relative to the tree; "" for none
    std::string want_bundle;
  };
  const Case cases[] = {
      // A folder found: its bundle beside it is left unread.
      {"debian", {"certs/0123abcd.0", "certs/bundle.crt"}, "certs", ""},
      {"second folder", {"certs/bundle.crt", "hash/89abcdef.1"}, "hash", ""},
      // Names that are not certificates by hashed name do not count.
      {"no hashed name",
       {"certs/0123abcd.r0", "certs/0123ABCD.0", "certs/0123abc.0", "certs/0123abcd.", "certs/0123abcd.0a",
        "certs/x0123abcd.0", "certs/README", "certs/bundle.crt"},
       "",
       "certs/bundle.crt"},
      // A hashed name counts whatever it is (here a link to nowhere).
      {"dangling hashed link", {"certs/0123abcd.0 -> missing.pem"}, "certs", ""},
      {"folder link", {"pki/certs/", "pki/certs/0123abcd.0", "certs -> pki/certs"}, "certs", ""},
      // Fedora's way: the folder a link to one holding only bundles.
      {"link without hashed names", {"pki/bundle.crt", "certs -> pki"}, "", "certs/bundle.crt"},
      {"first bundle found", {"pki/bundle.crt", "cert.pem"}, "", "pki/bundle.crt"},
      {"bundle link", {"real.pem", "cert.pem -> real.pem"}, "", "cert.pem"},
      // A bundle must be a file: folders and broken links are passed over.
      {"bundle not a file", {"certs/bundle.crt/", "pki/bundle.crt -> missing", "cert.pem"}, "", "cert.pem"},
      {"nothing", {"certs/", "unrelated.pem"}, "", ""},
  };
  for (const Case& c : cases) {
    Tree tree(c.tree);
    TrustStore got = Locate(nullptr, nullptr, tree.All(folders), tree.All(bundles));
    EXPECT_EQ(got.folder, c.want_folder.empty() ? "" : tree.At(c.want_folder)) << c.name;
    EXPECT_EQ(got.bundle, c.want_bundle.empty() ? "" : tree.At(c.want_bundle)) << c.name;
  }
}

TEST(TrustStore, VariablesTakeOverTheDefaults) {
  Tree tree({"certs/0123abcd.0", "certs/bundle.crt", "plain/", "plain/cert.pem", "mine/0123abcd.0",
             "mine.pem"});
  const std::vector<std::string> folders = tree.All({"certs"});
  const std::vector<std::string> bundles = tree.All({"certs/bundle.crt"});
  const std::string plain = tree.At("plain"), mine = tree.At("mine"), certs = tree.At("certs");
  struct Case {
    const char* name;
    std::string cert_dir;  // "-" for unset
    std::string cert_file;
    TrustStore want;
  };
  const Case cases[] = {
      {"unset", "-", "-", {certs, ""}},
      {"empty counts as unset", "", "", {certs, ""}},
      // The named folders replace the defaults; the first with hashed names wins.
      {"dir list", plain + ":" + mine, "-", {mine, ""}},
      {"empty entries", "::" + mine + ":", "-", {mine, ""}},
      // None of them holds one: no folder, and a default bundle instead.
      {"dir without hashed names", plain, "-", {"", tree.At("certs/bundle.crt")}},
      // SSL_CERT_FILE is always loaded, beside a folder too; one that is
      // not there is no bundle, and the defaults are not tried for it.
      {"file beside folder", "-", tree.At("mine.pem"), {certs, tree.At("mine.pem")}},
      {"file alone", plain, tree.At("mine.pem"), {"", tree.At("mine.pem")}},
      {"missing file", "-", tree.At("none.pem"), {certs, ""}},
      {"missing file, no folder", plain, tree.At("none.pem"), {"", ""}},
  };
  for (const Case& c : cases) {
    auto var = [](const std::string& v) { return v == "-" ? nullptr : v.c_str(); };
    TrustStore got = Locate(var(c.cert_dir), var(c.cert_file), folders, bundles);
    EXPECT_EQ(got.folder, c.want.folder) << c.name;
    EXPECT_EQ(got.bundle, c.want.bundle) << c.name;
  }
}

TEST(TrustStore, SystemStoreIsDecidedOnce) {
  Tree tree({"other.pem"});
  const TrustStore first = System();
  test_support::ScopedEnv env;
  env.Set("SSL_CERT_FILE", tree.At("other.pem")).Set("SSL_CERT_DIR", tree.At(""));
  EXPECT_EQ(System().folder, first.folder);
  EXPECT_EQ(System().bundle, first.bundle);
}

}  // namespace
}  // namespace platform::trust_store
