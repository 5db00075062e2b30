#include "aws/http.h"

#include <curl/curl.h>
#include <mutex>

#include "base/format.h"
#include "base/text.h"

namespace ferrowick::aws {
namespace {

constexpr long kConnectSeconds = 10;
constexpr long kRequestSeconds = 60;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<Pairs*>(user);
  if (line.starts_with("HTTP/")) headers->clear();  // a new response (after a 100 Continue)
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(base::ToLowerASCII(base::TrimSpace(line.substr(0, colon))),
                          std::string(base::TrimSpace(line.substr(colon + 1))));
  return size * n;
}

}  // namespace

std::string HttpResponse::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : Headers) {
    if (k == lowerName) return v;
  }
  return "";
}

Transport::Transport() {
  globalInit();
  handle_ = curl_easy_init();
}

Transport::~Transport() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

base::Result<HttpResponse> Transport::Send(const std::string& scheme, const HttpRequest& r) {
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return base::Err(base::Error("the HTTP library could not start"));
  curl_easy_reset(h);
  std::string url = scheme + "://" + r.Host + (r.Path.empty() ? "/" : r.Path);
  if (!r.Query.empty()) url += "?" + QueryString(r.Query);

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : r.Headers) {
    if (base::ToLowerASCII(k) == "host") continue;  // curl writes it from the URL
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  HttpResponse resp;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  if (r.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.Body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.Headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ferrowick");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return base::Err(base::Errorf("%s %s: %s", r.Method, url, curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

}  // namespace ferrowick::aws

namespace ferrowick::aws {

base::Result<long> GetStatus(const std::string& url, std::chrono::seconds limit) {
  globalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Err(base::Error("the HTTP library could not start"));
  std::string discarded;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &discarded);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ferrowick");
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return base::Err(base::Error(curl_easy_strerror(rc)));
  return status;
}

}  // namespace ferrowick::aws
