/*
 * Acts as a fake server for requests signed with ACS3-HMAC-SHA256. It rebuilds the canonical
 * request from the bytes that arrived, recomputes the HMAC with the given secret and turns each
 * check into an Acs3Verdict. Acs3Service wraps a Handler around CheckAcs3: every verdict goes into
 * an Acs3Log, a passing request goes on to the next handler, and a refused one gets a JSON error.
 * The log's mutex guards both its nonce set and its verdicts, and nonces carry over from one
 * request to the next.
 */
#include "tests/support/fake_openapi.h"

#include "tests/support/digest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

namespace test_support {

namespace {

// Unreserved characters stay; every other byte is %XX in upper-case hex.
std::string Encode(std::string_view s) {
  std::string out;
  // Room for "%XX" and the terminator, so "a b" encodes as "a%20b".
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The result always has at least one entry: "" gives {""}, and "a;;b" gives {"a", "", "b"}.
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds; -1 when it is not that layout.
int64_t ParseAcsDate(const std::string& s) {
  if (s.size() != 20) return -1;
  for (size_t i = 0; i < s.size(); ++i) {
    // Positions 4 and 7 must hold '-', 10 'T', 13 and 16 ':', 19 'Z', and the rest digits.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return -1;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(8, 2));
  tm.tm_hour = std::stoi(s.substr(11, 2));
  tm.tm_min = std::stoi(s.substr(14, 2));
  tm.tm_sec = std::stoi(s.substr(17, 2));
  // timegm reads the fields as UTC, so "1970-01-01T00:01:40Z" gives 100.
  return static_cast<int64_t>(timegm(&tm));
}

// s as a JSON string; the refusals quote what arrived, which may hold anything.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

Acs3Verdict Refuse(int status, std::string code, std::string message) {
  // A non-empty code is what marks a refusal; canonical_request and signature stay empty here.
  Acs3Verdict v;
  v.status = status;
  v.code = std::move(code);
  v.message = std::move(message);
  return v;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is kept literally, so "%4" at the end stays as it is;
    // '+' is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

HeaderList DecodeQuery(std::string_view raw_query) {
  HeaderList out;
  if (raw_query.empty()) return out;
  for (const std::string& pair : Split(raw_query, '&')) {
    const size_t eq = pair.find('=');
    // A pair without '=' gets an empty value: "a&b=1" gives (a,""), (b,"1").
    if (eq == std::string::npos) {
      out.emplace_back(PercentDecode(pair), "");
    } else {
      out.emplace_back(PercentDecode(pair.substr(0, eq)), PercentDecode(pair.substr(eq + 1)));
    }
  }
  return out;
}

Acs3Verdict CheckAcs3(const RecordedRequest& req, std::string_view access_key_id, std::string_view secret,
                      int64_t now, std::set<std::string>& used_nonces) {
  // The secret itself must never travel.
  if (!secret.empty()) {
    bool seen = req.query.find(secret) != std::string::npos || req.body.find(secret) != std::string::npos ||
                PercentDecode(req.query).find(secret) != std::string::npos;
    for (const auto& [name, value] : req.headers) seen = seen || value.find(secret) != std::string::npos;
    if (seen) return Refuse(400, "SecretOnTheWire", "The AccessKey secret was sent.");
  }
  // The checks run in a fixed order, and the verdict names the first one that fails.
  if (req.path != "/") return Refuse(404, "InvalidAction.NotFound", "Specified api is not found.");

  // Authorization: ACS3-HMAC-SHA256 Credential=<id>,SignedHeaders=<a;b>,Signature=<hex>
  const std::string auth = req.Header("Authorization");
  const std::string prefix = "ACS3-HMAC-SHA256 ";
  if (auth.rfind(prefix, 0) != 0) return Refuse(400, "IncompleteSignature", "Unsupported Authorization: " + auth);
  std::map<std::string, std::string> parts;
  // Items are split on ',' with no trimming, so "Credential=x, SignedHeaders=..." yields the key "
  // SignedHeaders" and fails the count check below. A repeated key overwrites the earlier one,
  // which leaves fewer than three parts.
  for (const std::string& item : Split(std::string_view(auth).substr(prefix.size()), ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return Refuse(400, "IncompleteSignature", "Bad Authorization item: " + item);
    parts[item.substr(0, eq)] = item.substr(eq + 1);
  }
  if (parts.size() != 3 || !parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature")) {
    return Refuse(400, "IncompleteSignature", "Authorization lacks a part: " + auth);
  }
  if (parts["Credential"] != access_key_id) {
    return Refuse(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.");
  }

  const std::vector<std::string> signed_names = Split(parts["SignedHeaders"], ';');
  // The names must rise strictly: "host;x-acs-date" passes, while "x-acs-date;host" or "host;host"
  // is refused.
  if (!std::is_sorted(signed_names.begin(), signed_names.end()) ||
      std::adjacent_find(signed_names.begin(), signed_names.end()) != signed_names.end()) {
    return Refuse(400, "IncompleteSignature", "Signed headers are not sorted: " + parts["SignedHeaders"]);
  }
  auto is_signed = [&](const std::string& lower) {
    return std::find(signed_names.begin(), signed_names.end(), lower) != signed_names.end();
  };
  for (const char* required : {"host", "x-acs-action", "x-acs-version", "x-acs-date", "x-acs-signature-nonce",
                               "x-acs-content-sha256"}) {
    if (!req.HasHeader(required)) return Refuse(400, "MissingParameter", std::string("Missing header ") + required);
  }
  // Every host or x-acs-* header that was sent must appear in SignedHeaders, whatever case it was
  // sent in.
  for (const auto& [name, value] : req.headers) {
    const std::string lower = Lower(name);
    if ((lower == "host" || lower.rfind("x-acs-", 0) == 0) && !is_signed(lower)) {
      return Refuse(400, "IncompleteSignature", "Header not signed: " + lower);
    }
  }
  for (const std::string& name : signed_names) {
    // Each signed name must itself be lower case and present in the request.
    if (name != Lower(name) || !req.HasHeader(name)) {
      return Refuse(400, "IncompleteSignature", "Signed header missing or not lower case: " + name);
    }
  }

  const std::string payload_hash = req.Header("x-acs-content-sha256");
  if (payload_hash != Sha256Hex(req.body)) {
    return Refuse(400, "InvalidParameter.ContentSHA256", "x-acs-content-sha256 does not match the body.");
  }
  const int64_t date = ParseAcsDate(req.Header("x-acs-date"));
  // The window is inclusive: with now = 1000, a date of 1900 passes and 1901 is refused.
  if (date < 0 || date > now + 15 * 60 || date < now - 15 * 60) {
    return Refuse(400, "InvalidTimeStamp.Expired", "Bad or expired x-acs-date: " + req.Header("x-acs-date"));
  }
  const std::string nonce = req.Header("x-acs-signature-nonce");
  // A nonce is recorded only once the signature matches, so a request refused earlier does not use
  // up its nonce.
  if (nonce.empty() || used_nonces.count(nonce)) {
    return Refuse(400, "SignatureNonceUsed", "Specified signature nonce was used already.");
  }

  // The canonical request, from the wire.
  std::vector<std::pair<std::string, std::string>> query;
  // Decoding and then re-encoding makes "a=%7e" and "a=~" canonical alike. Pairs are sorted by
  // encoded name, then by value.
  for (const auto& [name, value] : DecodeQuery(req.query)) query.emplace_back(Encode(name), Encode(value));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += name + "=" + value;
  }
  std::string canonical_headers;
  for (const std::string& name : signed_names) {
    canonical_headers += name + ":" + std::string(Trim(req.Header(name))) + "\n";
  }
  Acs3Verdict v;
  // The "\n" after canonical_headers leaves a blank line, because each header line already ends in
  // "\n".
  v.canonical_request = req.method + "\n" + req.path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                        parts["SignedHeaders"] + "\n" + payload_hash;
  v.signature = HmacSha256Hex(secret, "ACS3-HMAC-SHA256\n" + Sha256Hex(v.canonical_request));
  // On a mismatch the canonical request and the expected signature stay in the verdict, so a test
  // can compare them with what the client built.
  if (v.signature != parts["Signature"]) {
    v.status = 400;
    v.code = "SignatureDoesNotMatch";
    v.message = "Specified signature is not matched with our calculation.";
    return v;
  }
  used_nonces.insert(nonce);
  return v;
}

void Acs3Log::Add(const Acs3Verdict& v) {
  std::lock_guard<std::mutex> lock(mu_);
  verdicts_.push_back(v);
}

std::vector<Acs3Verdict> Acs3Log::Verdicts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verdicts_;
}

Handler Acs3Service(std::string access_key_id, std::string secret, Acs3Log* log, Handler next) {
  // Captures by copy; the log must outlive every server that uses this handler.
  return [=](const RecordedRequest& req, httplib::Response& res) {
    Acs3Verdict v;
    {
      // Checking under log->mu() means two requests with the same nonce cannot both pass before
      // either one is recorded.
      std::lock_guard<std::mutex> lock(log->mu());
      v = CheckAcs3(req, access_key_id, secret, static_cast<int64_t>(std::time(nullptr)), log->nonces());
    }
    log->Add(v);
    // An empty code means every check passed.
    if (v.code.empty()) {
      next(req, res);
      return;
    }
    res.status = v.status;
    const std::string host = req.Header("Host");
    // The refusal echoes the Host header, quoted, because it holds whatever the client sent.
    res.set_content(R"({"RequestId":"F0E1D2C3-REFUSED","HostId":)" + Quote(host) + R"(,"Code":)" + Quote(v.code) +
                        R"(,"Message":)" + Quote(v.message) + "}",
                    "application/json");
  };
}

}  // namespace test_support
