// Where the system's trust store lies, for the TLS clients of the Linux
// backends (http_curl.cc, net_posix.cc). The programs are static, so they
// carry no distribution's idea of it: they look for it themselves, by the
// conventions that OpenSSL-linked and Go programs share. The Windows
// backends need no such search: the OS keeps the store and checks chains.
//
// Thread-safe; the process's store is decided once, on the first call.
#ifndef MODE_SHARED_PLATFORM_TRUST_STORE_H_
#define MODE_SHARED_PLATFORM_TRUST_STORE_H_

#include <string>
#include <vector>

namespace platform::trust_store {

struct TrustStore {
  // A folder of certificates under hashed names ("<hash>.<n>"), looked up
  // one by one as a chain needs them; "" for none.
  std::string folder;
  // A PEM bundle read whole; "" for none.
  std::string bundle;
};

// The store of this process: looked up on the first call (the first TLS
// connection that checks certificates), the same ever after.
const TrustStore& System();

// The search itself, from the values of SSL_CERT_DIR and SSL_CERT_FILE
// (null when unset) and the default folders and bundles, in order:
// - folder: the first of SSL_CERT_DIR's ":"-separated folders (the
//   defaults when it is unset or empty) that holds a hashed name;
// - bundle: SSL_CERT_FILE when it is set (if it is a file); otherwise,
//   only when no folder was found, the first default bundle that is a file.
TrustStore Locate(const char* cert_dir_var, const char* cert_file_var,
                  const std::vector<std::string>& folders, const std::vector<std::string>& bundles);

}  // namespace platform::trust_store

#endif  // MODE_SHARED_PLATFORM_TRUST_STORE_H_
