#include "aws/sigv4.h"

#include <algorithm>
#include <ctime>

#include "aws/crypto.h"
#include "base/codec.h"
#include "base/text.h"

namespace ferrowick::aws {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string utcStamp(base::Time t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm utc;
  ::gmtime_r(&secs, &utc);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &utc);
  return std::string(buf, n);
}

// Runs of blanks inside a header value count as one; ends are trimmed.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string headerValue(const HttpRequest& r, const std::string& lowerName) {
  std::string joined;
  for (const auto& [name, value] : r.Headers) {
    if (base::ToLowerASCII(name) != lowerName) continue;
    if (!joined.empty()) joined += ",";
    joined += canonicalValue(value);
  }
  return joined;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryString(const Pairs& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

std::string CanonicalRequest(const HttpRequest& r, const std::vector<std::string>& signedHeaders) {
  // The path as sent is encoded once more: every service but S3 expects that.
  std::string path = r.Path.empty() ? "/" : r.Path;
  std::string canonicalPath = UriEncode(path, true);

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : r.Query) query.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (const auto& [k, v] : query) {
    if (!canonicalQuery.empty()) canonicalQuery.push_back('&');
    canonicalQuery += k + "=" + v;
  }

  std::string headers;
  for (const auto& name : signedHeaders) headers += name + ":" + headerValue(r, name) + "\n";
  return r.Method + "\n" + canonicalPath + "\n" + canonicalQuery + "\n" + headers + "\n" + base::Join(signedHeaders, ";") +
         "\n" + Sha256Hex(r.Body);
}

std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  return "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + std::string(scope) + "\n" + Sha256Hex(canonicalRequest);
}

void SignV4(HttpRequest& r, const Credentials& c, std::string_view region, std::string_view service, base::Time now) {
  std::string amzDate = utcStamp(now, "%Y%m%dT%H%M%SZ");
  std::string day = amzDate.substr(0, 8);
  auto drop = [&](std::string_view lower) {
    std::erase_if(r.Headers, [&](const auto& h) { return base::ToLowerASCII(h.first) == lower; });
  };
  drop("x-amz-date");
  drop("authorization");
  r.Headers.emplace_back("X-Amz-Date", amzDate);
  if (!c.SessionToken.empty()) {
    drop("x-amz-security-token");
    r.Headers.emplace_back("X-Amz-Security-Token", c.SessionToken);
  }
  if (headerValue(r, "host").empty()) r.Headers.emplace_back("Host", r.Host);

  std::vector<std::string> names;
  for (const auto& [name, value] : r.Headers) {
    std::string lower = base::ToLowerASCII(name);
    if (lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id") continue;
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
  }
  std::sort(names.begin(), names.end());

  std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string toSign = StringToSign(amzDate, scope, CanonicalRequest(r, names));
  std::string key = HmacSha256("AWS4" + c.SecretAccessKey, day);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string signature = base::HexEncode(HmacSha256(key, toSign));
  r.Headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + c.AccessKeyID + "/" + scope +
                                              ", SignedHeaders=" + base::Join(names, ";") + ", Signature=" + signature);
}

}  // namespace ferrowick::aws
