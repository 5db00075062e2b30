// One AWS service client: where its endpoint is, how it signs, how it speaks
// (query/XML, JSON 1.1, REST-XML, REST-JSON), and how it retries. Service
// errors carry the operation, HTTP status, request id, error code and message
// in their text, as "operation error STS: GetCallerIdentity, https response
// error StatusCode: 403, RequestID: R, api error Code: Message", and keep the
// code itself (base::Error::AwsCode) for callers that decide by it; after the
// retries give up, the code of the last answer.
#pragma once

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "aws/http.h"
#include "aws/sigv4.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ferrowick::aws {

enum class Protocol { kQuery, kJson11, kRestXml, kRestJson };

struct ServiceInfo {
  std::string Id;              // as in AWS_ENDPOINT_URL_<ID> ("STS", "ROUTE_53") and in errors
  std::string Name;            // in error texts ("STS", "Route 53")
  std::string SigningName;     // "sts", "route53"
  std::string EndpointPrefix;  // "sts", "route53"
  std::string ApiVersion;      // query protocol's Version
  std::string JsonPrefix;      // JSON 1.1's X-Amz-Target prefix ("AmazonSSM")
  Protocol Proto = Protocol::kQuery;
  bool Global = false;         // one endpoint for the partition, signed for its home region
};

namespace services {
extern const ServiceInfo kSTS, kEC2, kCloudFormation, kSSM, kELBv2, kIAM, kRoute53, kAutoScaling, kSSOPortal;
}

// Where requests for a service in a region go, and the region they are
// signed for. AWS_ENDPOINT_URL_<ID>, then AWS_ENDPOINT_URL, replace the
// host (the signing region stays).
struct Endpoint {
  std::string Scheme = "https";
  std::string Host;
  std::string BasePath;  // from an override URL with a path
  std::string SigningRegion;
};
Endpoint ResolveEndpoint(const ServiceInfo& s, const std::string& region);

// Supplies the credentials for each request (refreshing them when they expire).
using CredentialSource = std::function<base::Result<Credentials>(const base::Context&)>;

using XmlDoc = std::shared_ptr<pugi::xml_document>;

class Service {
 public:
  Service(ServiceInfo info, std::string region, CredentialSource creds);

  const std::string& Region() const { return region_; }
  const ServiceInfo& Info() const { return info_; }

  // Query protocol: Action, Version and `params` form-encoded; the XML answer.
  // `idempotent` false: the action makes something anew each time it runs
  // (ShouldRetry).
  base::Result<XmlDoc> Query(const base::Context& ctx, const std::string& action, const Pairs& params,
                             bool idempotent = true);
  // JSON 1.1: X-Amz-Target PREFIX.OPERATION, the JSON answer.
  base::Result<base::Json> Json(const base::Context& ctx, const std::string& operation, const base::Json& input);
  // REST-XML: a signed request to a path; the XML answer (empty for an empty body).
  base::Result<XmlDoc> RestXml(const base::Context& ctx, const std::string& operation, const std::string& method,
                               const std::string& path, const Pairs& query, const std::string& body);
  // REST-JSON without signing (the Identity Center portal authenticates by bearer token).
  base::Result<base::Json> RestJsonUnsigned(const base::Context& ctx, const std::string& operation,
                                            const std::string& method, const std::string& path, const Pairs& query,
                                            const Pairs& headers);

 private:
  base::Result<HttpResponse> send(const base::Context& ctx, const std::string& operation, HttpRequest req, bool sign,
                                  bool idempotent = true);
  // An answer's body as XML (an empty one allowed for REST-XML) or JSON (empty is {}).
  base::Result<XmlDoc> decodeXml(const std::string& operation, const std::string& body, bool emptyOk) const;
  base::Result<base::Json> decodeJson(const std::string& operation, const std::string& body) const;

  ServiceInfo info_;
  std::string region_;
  CredentialSource creds_;
  Endpoint endpoint_;
  std::shared_ptr<Transport> transport_;
};

// A service error as the answer carries it: the code (from the XML or JSON
// body, or the x-amzn-ErrorType header), the message and the request id.
struct ApiError {
  std::string Code, Message, RequestID;
};
ApiError ParseApiError(const HttpResponse& resp);

// XML helpers: the text of the first descendant element named `name`.
std::string XmlText(const pugi::xml_node& node, const char* name);

// Whether a service's error answer is worth another attempt of a call that
// may be repeated: 500, 502, 503 and 504, throttling and transient codes.
bool Retryable(long status, const std::string& code);

// One failed attempt, as the retry decision sees it.
struct FailedAttempt {
  bool Answered = false;       // an HTTP answer arrived, with Status and Code
  bool MayHaveArrived = true;  // without an answer: whether the request may have reached the service
  long Status = 0;
  std::string Code;
};
// Whether to make another attempt. A call that may be repeated (most: reads,
// puts that overwrite, deletes) is tried again after every transient error,
// as AWS's SDKs do in their standard mode. A call that makes something anew
// each time (an access key) is tried again only when the service cannot have
// acted on it: the request never left, or the answer is a throttling error.
bool ShouldRetry(const FailedAttempt& a, bool idempotent);

}  // namespace ferrowick::aws
