/*
 * Builds the panel sign-in link. The base is trimmed, stripped of trailing slashes and given
 * "/user/idcdl.php", then SplitURL checks the text and splits it into head, query and fragment.
 * ParseQuery reads the query's pairs into a sorted map, the sign-in pairs replace any pairs of the
 * same name, and the pairs are written back in key order between the head and the fragment.
 * Whenever SplitURL rejects the text, the trimmed base is returned as it stands.
 */
#include "mode/provision/marlune/signin.h"

#include <map>
#include <optional>
#include <vector>

#include "mode/shared/ascii.h"
#include "mode/shared/text.h"
#include "mode/shared/util.h"

namespace marlune {
namespace {

using shared::ascii::HexValue;
using shared::ascii::IsAlnum;
using shared::ascii::IsAlpha;
using shared::ascii::IsDigit;

bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Decodes %XX escapes (and "+" as a blank when plus_is_space); nullopt for
// a "%" without two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two bytes must follow the "%" and both must be hexadecimal. "%2B" gives 2×16+11 = 43, a
      // "+" that stays a "+", while a trailing "%4" or a "%zz" fails the whole text.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Path bytes that stay as they are in a written URL path.
bool PathByteOK(char c) { return IsUnreserved(c) || IsOneOf(c, "!$&'()*+,;=:@[]%/"); }

std::string EscapePath(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read unsigned so that c >> 4 and c & 15 index the digit table for bytes above 0x7F
  // too: "中" becomes "%E4%B8%AD" and a blank becomes "%20". "%" itself is escaped, so the input
  // must already be decoded.
  for (unsigned char c : s) {
    if (IsUnreserved(static_cast<char>(c)) || IsOneOf(static_cast<char>(c), "$&+,/:;=@")) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidPort(std::string_view port) {  // ":digits", ":" or nothing
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The last "@" of the authority ends the userinfo, so an earlier "@" is allowed here; any "%" must
// start a well-formed escape.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsUnreserved(c) && !IsOneOf(c, ":!$&'()*+,;=%@")) return false;
  }
  return Unescape(s, false).has_value();
}

bool ValidHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !ValidPort(host.substr(close + 1))) return false;
    name = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) return false;
    name = host.substr(0, colon);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) return false;
      // An escaped ASCII byte is no host character, the zone marker aside.
      if (HexValue(name[i + 1]) < 8 && name.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    // Bytes above 0x7F pass as they are. An ASCII byte must be unreserved or in the listed set, so
    // a blank, as in "pa nel.test", fails.
    if (static_cast<unsigned char>(c) < 0x80 && !IsUnreserved(c) && !IsOneOf(c, "!$&'()*+,;=:[]<>\"")) {
      return false;
    }
  }
  return true;
}

// A URL split into the part before the query, the query and the fragment,
// each as written; nullopt when the text does not read as a URL.
struct URLParts {
  std::string head;  // scheme (lower-cased), authority and path
  // The text after the first "?", without the "?"; it is empty both when there is no "?" and when
  // nothing follows it.
  std::string query;
  std::optional<std::string> fragment;
};

std::optional<URLParts> SplitURL(std::string_view raw) {
  for (unsigned char c : raw) {
    // Any control byte rejects the whole text.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts parts;
  // The fragment is cut first, so a "?" or "/" after the "#" belongs to it; its escapes must be
  // well-formed.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    std::string_view frag = raw.substr(hash + 1);
    if (!Unescape(frag, false)) return std::nullopt;
    if (!frag.empty()) parts.fragment = std::string(frag);
    raw = raw.substr(0, hash);
  }

  std::string scheme;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // no scheme before the colon
      scheme = shared::LowerForMatch(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  std::string_view path = rest;
  std::string authority;
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) {  // opaque: kept as written
      parts.head = scheme + ":" + std::string(rest);
      return parts;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  } else if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view auth = slash == std::string_view::npos ? rest.substr(2) : rest.substr(2, slash - 2);
    path = rest.substr(2 + auth.size());
    std::string_view host = auth;
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(auth.substr(0, at))) return std::nullopt;
      host = auth.substr(at + 1);
    }
    if (!ValidHost(host)) return std::nullopt;
    authority = "//" + std::string(auth);
  }

  // A path whose bytes are all allowed as written is kept. Otherwise it is decoded and escaped
  // again, so "/a b/中" becomes "/a%20b/%E4%B8%AD".
  std::optional<std::string> decoded = Unescape(path, false);
  if (!decoded) return std::nullopt;
  bool as_written = true;
  for (char c : path) as_written = as_written && PathByteOK(c);
  parts.head = (scheme.empty() ? "" : scheme + ":") + authority +
               (as_written ? std::string(path) : EscapePath(*decoded));
  return parts;
}

// The query's pairs as the form decoding reads them; malformed pairs are
// dropped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs holding ";" are dropped whole, and "+" reads as a blank, so "gn=x&b=1+2&bad=%zz&c;d=1"
    // gives {b: ["1 2"], gn: ["x"]}. A key without "=" gets an empty value, and repeated keys add
    // their values in order.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), true);
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

}  // namespace

std::string mnbtPanelURL(std::string_view base, std::string_view username, std::string_view password) {
  std::string b(shared::TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (password.empty()) return b;
  // The path is appended to the text, so it lands in the base's query or fragment when the base
  // has one.
  std::optional<URLParts> url = SplitURL(b + "/user/idcdl.php");
  if (!url) return b;

  std::map<std::string, std::vector<std::string>> query = ParseQuery(url->query);
  // These three replace any values of the same name; the other pairs stay.
  query["gn"] = {"logine"};
  query["username"] = {std::string(username)};
  query["password"] = {std::string(password)};
  std::string encoded;
  // The map yields keys in sorted order, such as "b", "gn", "password", "username". A blank
  // becomes "+" and "&" becomes "%26", so "p w&x" turns into "p+w%26x".
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!encoded.empty()) encoded.push_back('&');
      encoded += shared::QueryEscape(key) + "=" + shared::QueryEscape(value);
    }
  }
  std::string out = url->head + "?" + encoded;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

}  // namespace marlune
