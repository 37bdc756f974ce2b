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

// Whether any secret is remembered.
bool HasSecrets();

// text with every remembered secret shown as "***" wherever it stands:
// as written, JSON-escaped, percent-encoded (either hex case; a blank of the
// secret matched by a blank or a "+"), in base64 (either alphabet, padded
// or not, at any alignment inside a longer payload such as "user:secret"),
// and these stacked on each other in any order up to three layers deep.
// Base64 is followed across line breaks (LF, CR LF, as they stand or
// JSON-escaped) and the codes that open an SMTP reply's lines. Only the
// secret's own span is replaced. A secret under six bytes is masked only
// where it stands as a word and is not a line's reply code ("535" in
// "535 5.7.8" stays), and in base64 only as a word of a whole token that
// decodes to text. A base64 run or line that ends with at least four bytes
// of a secret's start, or begins with its end, is an echo cut short: that
// piece is masked too.
std::string MaskSecretsIn(std::string_view text);

// Forgets every secret (for tests that run several calls in one process).
void ForgetSecrets();

}  // namespace shared

#endif  // MODE_SHARED_SECRETS_H_
