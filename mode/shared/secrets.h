// The secrets of one call: every credential a program reads (its settings'
// secrets, a proxy's password, the SMTP password) is registered here as it
// is read, and the frame masks all of them out of the response line in
// whatever form a peer may echo them. One process serves one call, so the
// set lives for the process; single-threaded, like the rest of the kit.
#ifndef MODE_SHARED_SECRETS_H_
#define MODE_SHARED_SECRETS_H_

#include <string>
#include <string_view>

namespace shared {

// Remembers a secret for masking; an empty one is ignored.
void AddSecret(std::string_view secret);

// text with every remembered secret shown as "***".
std::string MaskSecretsIn(std::string_view text);

// Forgets every secret (for tests that run several calls in one process).
void ForgetSecrets();

}  // namespace shared

#endif  // MODE_SHARED_SECRETS_H_
