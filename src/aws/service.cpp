/*
 * Turns an AWS operation into an HTTP request, signs it where asked, retries it when another try
 * is acceptable, and returns the decoded answer or an error naming the service and operation.
 * Query, Json, RestXml and RestJsonUnsigned each shape the request for one protocol and hand it to
 * Service::send, which makes up to three attempts. After a failed one, ParseApiError reads the
 * answer, if there is one, and ShouldRetry decides from it and the idempotent flag whether to go
 * on. Host, path prefix and signing region are settled once, when ResolveEndpoint runs in the
 * constructor.
 */
#include "aws/service.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "aws/crypto.h"
#include "base/format.h"
#include "base/text.h"

namespace ferrowick::aws {

namespace services {
const ServiceInfo kSTS{"STS", "STS", "sts", "sts", "2011-06-15", "", Protocol::kQuery, false};
const ServiceInfo kEC2{"EC2", "EC2", "ec2", "ec2", "2016-11-15", "", Protocol::kQuery, false};
const ServiceInfo kCloudFormation{"CLOUDFORMATION", "CloudFormation", "cloudformation", "cloudformation",
                                  "2010-05-15", "", Protocol::kQuery, false};
const ServiceInfo kSSM{"SSM", "SSM", "ssm", "ssm", "2014-11-06", "AmazonSSM", Protocol::kJson11, false};
const ServiceInfo kELBv2{"ELASTIC_LOAD_BALANCING_V2", "Elastic Load Balancing v2", "elasticloadbalancing",
                         "elasticloadbalancing", "2015-12-01", "", Protocol::kQuery, false};
const ServiceInfo kIAM{"IAM", "IAM", "iam", "iam", "2010-05-08", "", Protocol::kQuery, true};
const ServiceInfo kRoute53{"ROUTE_53", "Route 53", "route53", "route53", "2013-04-01", "", Protocol::kRestXml, true};
const ServiceInfo kAutoScaling{"AUTO_SCALING", "Auto Scaling", "autoscaling", "autoscaling", "2011-01-01", "",
                               Protocol::kQuery, false};
// The signing name and the start of the host name differ for this service, so the two cannot be
// derived from each other.
const ServiceInfo kSSOPortal{"SSO", "SSO", "awsssoportal", "portal.sso", "2019-06-10", "", Protocol::kRestJson, false};
}  // namespace services

namespace {

using namespace std::chrono_literals;

// Counts the first try as well, so a request is repeated at most twice.
constexpr int kMaxAttempts = 3;
// The upper bound of the wait doubles from 1 second, so with three attempts it only reaches 2
// seconds. This cap would first take effect at the sixth wait, where the bound would be 32
// seconds.
constexpr auto kMaxBackoff = 20s;

std::string envOr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

struct Partition {
  std::string Name, DnsSuffix;
};

// Goes by the prefix of the region name alone; an empty or unknown region lands in the "aws"
// partition.
Partition partitionOf(const std::string& region) {
  if (region.starts_with("cn-")) return {"aws-cn", "amazonaws.com.cn"};
  if (region.starts_with("us-gov-")) return {"aws-us-gov", "amazonaws.com"};
  return {"aws", "amazonaws.com"};
}

// The home endpoint and signing region of a global service in a partition.
std::pair<std::string, std::string> globalEndpoint(const ServiceInfo& s, const Partition& p) {
  // In the "aws-cn" partition anything that is not Route 53 gets the IAM host, so another global
  // service would need a branch of its own there. The other partitions build the host from
  // EndpointPrefix: "iam" becomes "iam.us-gov.amazonaws.com" or "iam.amazonaws.com".
  bool route53 = s.SigningName == "route53";
  if (p.Name == "aws-cn")
    return route53 ? std::pair{std::string("route53.amazonaws.com.cn"), std::string("cn-northwest-1")}
                   : std::pair{std::string("iam.cn-north-1.amazonaws.com.cn"), std::string("cn-north-1")};
  if (p.Name == "aws-us-gov")
    return {s.EndpointPrefix + ".us-gov.amazonaws.com", "us-gov-west-1"};
  return {s.EndpointPrefix + ".amazonaws.com", "us-east-1"};
}

// The codes AWS's SDKs take for throttling in their standard retry mode: the
// service refused the request for its rate and did nothing with it.
const std::set<std::string>& throttlingCodes() {
  // ShouldRetry repeats even non-idempotent requests for these codes. A code belongs here only if
  // it proves that the service did not carry out the request.
  static const std::set<std::string> codes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException"};
  return codes;
}

// Transient codes: the request may or may not have been carried out.
const std::set<std::string>& transientCodes() {
  static const std::set<std::string> codes = {"RequestTimeout", "RequestTimeoutException", "InternalError",
                                              "InternalFailure", "ServiceUnavailable"};
  return codes;
}

}  // namespace

// Picks the format by the first character of the body rather than by Content-Type. A body that is
// empty, malformed or in neither format leaves the fields to the headers, and a code found nowhere
// becomes "UnknownError", so Code is not empty in the result.
ApiError ParseApiError(const HttpResponse& resp) {
  ApiError e;
  e.RequestID = resp.Header("x-amzn-requestid");
  if (e.RequestID.empty()) e.RequestID = resp.Header("x-amz-request-id");
  std::string_view body = base::TrimSpace(resp.Body);
  if (body.starts_with("<")) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      e.Code = XmlText(doc, "Code");
      e.Message = XmlText(doc, "Message");
      if (e.RequestID.empty()) e.RequestID = XmlText(doc, "RequestId");
      // Element names are compared with case, and AWS services spell this one both ways.
      if (e.RequestID.empty()) e.RequestID = XmlText(doc, "RequestID");
    }
  } else if (body.starts_with("{")) {
    if (auto j = base::ParseJson(body); j && j->is_object()) {
      // The first of these keys that holds a string wins; a key with another type of value is
      // passed over.
      for (const char* key : {"__type", "code", "Code"}) {
        if (j->contains(key) && (*j)[key].is_string()) {
          e.Code = (*j)[key].get<std::string>();
          break;
        }
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        if (j->contains(key) && (*j)[key].is_string()) {
          e.Message = (*j)[key].get<std::string>();
          break;
        }
      }
    }
  }
  if (e.Code.empty()) e.Code = resp.Header("x-amzn-errortype");
  // "com.amazonaws.x#Code" and "Code:http://..." carry the code in one part.
  if (auto hash = e.Code.rfind('#'); hash != std::string::npos) e.Code = e.Code.substr(hash + 1);
  // Runs after the '#' step so that a text with both marks is cut on both sides:
  // "com.amazonaws.x#Code:more" first becomes "Code:more" and then "Code".
  if (auto colon = e.Code.find(':'); colon != std::string::npos) e.Code = e.Code.substr(0, colon);
  if (e.Code.empty()) e.Code = "UnknownError";
  return e;
}

// Searches all descendants depth first and takes the first match, so the caller need not know how
// deeply an answer nests its elements. A missing element and an empty one both give "".
std::string XmlText(const pugi::xml_node& node, const char* name) {
  pugi::xml_node found = node.find_node([&](const pugi::xml_node& n) { return std::string_view(n.name()) == name; });
  return found ? found.text().get() : "";
}

// Those four statuses are enough whatever the code says; with any other status the code decides. A
// 400 with "Throttling" is retryable, a 400 with "ValidationError" is not.
bool Retryable(long status, const std::string& code) {
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  return throttlingCodes().contains(code) || transientCodes().contains(code);
}

// Without an answer, a non-idempotent request is repeated only if it cannot have arrived. With an
// answer, it is repeated only for a throttling code: a 503 with "ServiceUnavailable" is tried
// again for an idempotent request but ends a non-idempotent one, while "SlowDown" allows another
// try for both.
bool ShouldRetry(const FailedAttempt& a, bool idempotent) {
  if (!a.Answered) return idempotent || !a.MayHaveArrived;
  if (idempotent) return Retryable(a.Status, a.Code);
  return throttlingCodes().contains(a.Code);
}

Endpoint ResolveEndpoint(const ServiceInfo& s, const std::string& region) {
  Endpoint e;
  Partition p = partitionOf(region);
  if (s.Global) {
    auto [host, signing] = globalEndpoint(s, p);
    e.Host = host;
    e.SigningRegion = signing;
  } else {
    e.Host = s.EndpointPrefix + "." + region + "." + p.DnsSuffix;
    e.SigningRegion = region;
  }
  // The variable for the single service goes before the general one, and an empty value counts as
  // unset. An override replaces the host, and the scheme and path if it has them, but the signing
  // region stays as worked out above. A path of "/aws/" is kept as "/aws", since send appends a
  // path that starts with a slash.
  std::string url = envOr("AWS_ENDPOINT_URL_" + s.Id);
  if (url.empty()) url = envOr("AWS_ENDPOINT_URL");
  if (!url.empty()) {
    std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
      e.Scheme = url.substr(0, scheme);
      url = url.substr(scheme + 3);
    }
    std::size_t slash = url.find('/');
    e.Host = url.substr(0, slash);
    if (slash != std::string::npos) {
      e.BasePath = url.substr(slash);
      while (!e.BasePath.empty() && e.BasePath.back() == '/') e.BasePath.pop_back();
    }
  }
  return e;
}

// ResolveEndpoint reads the members info_ and region_, not the moved-from parameters. Members are
// initialised in the order of their declaration, so both must stay declared before endpoint_.
Service::Service(ServiceInfo info, std::string region, CredentialSource creds)
    : info_(std::move(info)),
      region_(std::move(region)),
      creds_(std::move(creds)),
      endpoint_(ResolveEndpoint(info_, region_)),
      transport_(std::make_shared<Transport>()) {}

base::Result<HttpResponse> Service::send(const base::Context& ctx, const std::string& operation, HttpRequest req,
                                         bool sign, bool idempotent) {
  std::string prefix = base::Sprintf("operation error %s: %s, ", info_.Name, operation);
  // A global service passes without a region because globalEndpoint supplies the signing region
  // itself.
  if (region_.empty() && !info_.Global)
    return base::Err(base::Error(prefix + "failed to resolve service endpoint, an AWS region is required, but was not found"));
  req.Host = endpoint_.Host;
  req.Path = endpoint_.BasePath + (req.Path.empty() ? "/" : req.Path);

  // One generator per thread, so concurrent calls need no lock around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string last, lastCode;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Each attempt starts from the unsigned request and asks for credentials and the time again.
    // Signing `req` itself would pile one attempt's signature on another's, and a signature made
    // before a wait would carry an old time.
    HttpRequest r = req;
    if (sign) {
      if (auto ready = CryptoReady(); !ready) return base::Err(base::Errorf("%ssign the request: %w", prefix, ready.error()));
      auto creds = creds_(ctx);
      if (!creds) return base::Err(base::Errorf("%sget credentials: %w", prefix, creds.error()));
      SignV4(r, *creds, endpoint_.SigningRegion, info_.SigningName, ctx.Now());
    }
    // A request that must go at most once goes over a connection of its
    // own: the HTTP library sends a request again by itself when a kept
    // connection turns out to have been closed under it.
    Transport own;
    // `own` makes its libcurl handle only inside Send, so it costs next to nothing when the shared
    // transport is used. It is declared inside the loop, which gives each attempt of a
    // non-idempotent request a new connection.
    auto resp = (idempotent ? *transport_ : own).Send(endpoint_.Scheme, r);
    FailedAttempt failed;
    if (!resp) {
      last = resp.error().Text();
      // Keeps an earlier attempt's code out of the final error: if the second try is throttled and
      // the third cannot connect, the error carries no AWS code.
      lastCode.clear();
      failed.MayHaveArrived = MayHaveArrived(resp.error());
    } else if (resp->Status < 300) {
      return resp;
    } else {
      ApiError e = ParseApiError(*resp);
      last = base::Sprintf("https response error StatusCode: %d, RequestID: %s, api error %s: %s", resp->Status,
                           e.RequestID, e.Code, e.Message);
      lastCode = e.Code;
      failed = FailedAttempt{true, true, resp->Status, e.Code};
    }
    if (!ShouldRetry(failed, idempotent)) {
      if (failed.Answered) return base::Err(base::Error::WithAwsCode(prefix + last, lastCode));
      // The request may have been carried out; another would do it again.
      return base::Err(base::Error(prefix + last + "; not tried again, as the request may have been carried out"));
    }
    if (attempt == kMaxAttempts) break;
    // Capped exponential back-off with full jitter.
    double jitter = std::uniform_real_distribution<double>(0, 1)(rng);
    // The shift gives 1 after the first attempt and 2 after the second; with a jitter of 0.5 the
    // waits are 0.5 and 1 second.
    auto wait = std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(
                                             std::chrono::duration<double>(jitter * (1 << (attempt - 1)))),
                                         kMaxBackoff);
    if (auto slept = ctx.Sleep(wait); !slept) return base::Err(base::Errorf("%s%w", prefix, slept.error()));
  }
  // The code of the last answer stays with the error (a throttled call still says it was throttled).
  return base::Err(base::Error::WithAwsCode(
      prefix + base::Sprintf("exceeded maximum number of attempts, %d, ", kMaxAttempts) + last, lastCode));
}

base::Result<XmlDoc> Service::decodeXml(const std::string& operation, const std::string& body, bool emptyOk) const {
  auto doc = std::make_shared<pugi::xml_document>();
  // An empty body is not a valid document for pugixml. RestXml accepts one and returns a document
  // without nodes, in which XmlText finds nothing; Query treats it as a failure.
  if (emptyOk && base::TrimSpace(body).empty()) return doc;
  if (auto parsed = doc->load_buffer(body.data(), body.size()); !parsed)
    return base::Err(base::Errorf("operation error %s: %s, deserialization failed: %s", info_.Name, operation,
                                  std::string(parsed.description())));
  return doc;
}

base::Result<base::Json> Service::decodeJson(const std::string& operation, const std::string& body) const {
  // An empty answer becomes an empty object, so callers can look up keys without a special case.
  if (base::TrimSpace(body).empty()) return base::Json::object();
  auto j = base::ParseJson(body);
  if (!j) return base::Err(base::Errorf("operation error %s: %s, deserialization failed: %w", info_.Name, operation, j.error()));
  return j;
}

base::Result<XmlDoc> Service::Query(const base::Context& ctx, const std::string& action, const Pairs& params,
                                    bool idempotent) {
  HttpRequest r;
  r.Method = "POST";
  // A vector-like list keeps the order and any repeated names of `params`, with Action and Version
  // in front.
  Pairs form = {{"Action", action}, {"Version", info_.ApiVersion}};
  form.insert(form.end(), params.begin(), params.end());
  r.Body = QueryString(form);
  r.Headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  auto resp = send(ctx, action, std::move(r), true, idempotent);
  if (!resp) return base::Err(resp.error());
  return decodeXml(action, resp->Body, false);
}

base::Result<base::Json> Service::Json(const base::Context& ctx, const std::string& operation, const base::Json& input) {
  HttpRequest r;
  r.Method = "POST";
  r.Body = base::EncodeCompact(input);
  // The operation travels in this header and not in the path or body: for kSSM and "GetParameter"
  // it reads "AmazonSSM.GetParameter".
  r.Headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", info_.JsonPrefix + "." + operation}};
  auto resp = send(ctx, operation, std::move(r), true);
  if (!resp) return base::Err(resp.error());
  return decodeJson(operation, resp->Body);
}

base::Result<XmlDoc> Service::RestXml(const base::Context& ctx, const std::string& operation, const std::string& method,
                                      const std::string& path, const Pairs& query, const std::string& body) {
  HttpRequest r;
  r.Method = method;
  r.Path = path;
  r.Query = query;
  r.Body = body;
  if (!body.empty()) r.Headers = {{"Content-Type", "application/xml"}};
  auto resp = send(ctx, operation, std::move(r), true);
  if (!resp) return base::Err(resp.error());
  return decodeXml(operation, resp->Body, true);
}

base::Result<base::Json> Service::RestJsonUnsigned(const base::Context& ctx, const std::string& operation,
                                                   const std::string& method, const std::string& path,
                                                   const Pairs& query, const Pairs& headers) {
  HttpRequest r;
  r.Method = method;
  r.Path = path;
  r.Query = query;
  r.Headers = headers;
  // With signing off, send never calls creds_ or needs libcrypto. Whatever authorises the request
  // must already be in `headers`.
  auto resp = send(ctx, operation, std::move(r), false);
  if (!resp) return base::Err(resp.error());
  return decodeJson(operation, resp->Body);
}

}  // namespace ferrowick::aws
