// A knob for in-process tests of the TCP/TLS connections. Nothing in a
// shipped program calls it: no setting, environment variable or argument
// leads here.
#ifndef MODE_SHARED_PLATFORM_NET_TESTING_H_
#define MODE_SHARED_PLATFORM_NET_TESTING_H_

#include <string>

namespace platform::net_testing {

// Trust the certificates in this PEM file in place of the system's trust
// store. Empty: back to the system store.
void SetCAFile(const std::string& path);

}  // namespace platform::net_testing

#endif  // MODE_SHARED_PLATFORM_NET_TESTING_H_
