// Signature Version 4: every AWS request is signed with the caller's key for
// one region and service. The signature covers the method, the path, the
// query, the headers named in SignedHeaders and the body's digest.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace ferrowick::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only
  // When temporary credentials stop working; the zero time for keys that do not expire.
  base::Time Expires{};
  bool operator==(const Credentials&) const = default;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "POST";
  std::string Host;  // with ":port" when not the scheme's default
  // The path as sent on the wire, already percent-encoded ("/", "/2013-04-01/hostedzone").
  std::string Path = "/";
  Pairs Query;    // decoded names and values
  Pairs Headers;  // names in any case
  std::string Body;
};

// Percent-encodes everything but A-Z a-z 0-9 - _ . ~ (and "/" when kept).
std::string UriEncode(std::string_view s, bool keepSlash);
// The query string as sent: names and values encoded, in the given order.
std::string QueryString(const Pairs& query);

// The pieces of the signature, for tests and for reading failures.
std::string CanonicalRequest(const HttpRequest& r, const std::vector<std::string>& signedHeaders);
std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);

// Adds X-Amz-Date (and X-Amz-Security-Token for temporary credentials) and
// the Authorization header. Signs the Host header and every header already
// on the request but User-Agent, Expect and X-Amzn-Trace-Id.
void SignV4(HttpRequest& r, const Credentials& c, std::string_view region, std::string_view service, base::Time now);

}  // namespace ferrowick::aws
