#include "mode/shared/platform/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "mode/shared/ascii.h"

namespace platform::trust_store {
namespace {

// Hashed folders come first: a lookup by hashed name reads only the few
// certificates a chain needs, while a bundle is parsed whole (every root,
// tens of milliseconds) by each process. So on Debian and Ubuntu, which
// keep both, the folder is used. /etc/ssl/certs is the folder of Debian,
// Ubuntu and most others; Fedora and RHEL 9 keep theirs under ca-trust.
const std::vector<std::string>& DefaultFolders() {
  static const std::vector<std::string> folders = {
      "/etc/ssl/certs",
      "/etc/pki/ca-trust/extracted/pem/directory-hash",
  };
  return folders;
}

// Without a hashed folder, the first bundle found, in the order other
// tools on these hosts look, so that the programs trust what they trust.
// Each distribution's own file comes before the files that other
// distributions keep as links to theirs; /etc/ssl/cert.pem, the file of
// Alpine and the BSDs, is such a link on several others, so it comes last.
const std::vector<std::string>& DefaultBundles() {
  static const std::vector<std::string> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS, Alma, Rocky
      "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 family
      "/etc/ssl/cert.pem",                                  // Alpine, the BSDs
  };
  return bundles;
}

// "<8 lower-case hex digits>.<n>": a certificate as OpenSSL names it for
// lookup (revocation lists are "<hash>.r<n>" and do not count).
bool IsHashedName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!shared::ascii::IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return shared::ascii::AllDigits(name.substr(9));
}

// Reads the folder's names a short block at a time, up to the first hashed
// one: on Debian that is within the first block, where reading all of its
// few hundred names (what readdir asks for) would cost more than the rest
// of the search.
bool HoldsHashedName(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char block[2048];
  bool found = false;
  while (!found) {
    const ssize_t got = getdents64(fd, block, sizeof block);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !found;) {
      const auto* entry = reinterpret_cast<const dirent64*>(block + at);
      found = IsHashedName(entry->d_name);
      at += entry->d_reclen;
    }
  }
  close(fd);
  return found;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty variable counts as unset, as it does for the other tools.
bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

std::vector<std::string> SplitFolders(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view one = list.substr(0, colon);
    if (!one.empty()) out.emplace_back(one);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

TrustStore Locate(const char* cert_dir_var, const char* cert_file_var,
                  const std::vector<std::string>& folders, const std::vector<std::string>& bundles) {
  TrustStore store;
  const std::vector<std::string> named = IsSet(cert_dir_var) ? SplitFolders(cert_dir_var) : folders;
  for (const std::string& folder : named) {
    if (HoldsHashedName(folder)) {
      store.folder = folder;
      break;
    }
  }
  // A named bundle that is not there is passed over, as other tools pass
  // it over, but the defaults still are not tried.
  if (IsSet(cert_file_var)) {
    if (IsFile(cert_file_var)) store.bundle = cert_file_var;
  } else if (store.folder.empty()) {
    for (const std::string& bundle : bundles) {
      if (IsFile(bundle)) {
        store.bundle = bundle;
        break;
      }
    }
  }
  return store;
}

const TrustStore& System() {
  static const TrustStore store =
      Locate(std::getenv("SSL_CERT_DIR"), std::getenv("SSL_CERT_FILE"), DefaultFolders(), DefaultBundles());
  return store;
}

}  // namespace platform::trust_store
