/*
 * Sends HTTP requests through a libcurl that is loaded at run time and tells callers whether a
 * failed request may have reached the server. The first request loads the library, and its table
 * of functions, or the error, is then kept for the whole process. Transport::Send reuses one
 * libcurl handle, which can keep its connection open between calls, while GetStatus makes a handle
 * for a single request and frees it. In both, callbacks gather the answer into objects owned by
 * the running call. An HTTP error status counts as an answer; only a failed transfer becomes an
 * error.
 */
#include "aws/http.h"

#include <cerrno>
#include <curl/curl.h>  // types and constants only: the functions are looked up at run time
#include <mutex>

#include "base/format.h"
#include "base/library.h"
#include "base/text.h"

namespace ferrowick::aws {
namespace {

constexpr long kConnectSeconds = 10;
// Covers the whole transfer, connecting included, so the 10 seconds above are part of these 60.
constexpr long kRequestSeconds = 60;

// The libcurl functions this file calls, found once in the loaded library.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads libcurl and initialises it, once for the process; the error says
// why it could not be loaded.
const base::Result<Curl>& curl() {
  // A local static is initialised once even when several threads arrive together, which keeps
  // curl_global_init to a single call. A failure is stored too: later requests get the same error
  // without another try at loading.
  static const base::Result<Curl> loaded = []() -> base::Result<Curl> {
#ifdef __APPLE__
    auto lib = base::OpenLibrary({"libcurl.4.dylib", "/usr/lib/libcurl.4.dylib"});
#else
    auto lib = base::OpenLibrary({"libcurl.so.4", "libcurl.so"});
#endif
    if (!lib) return base::Err(lib.error());
    using base::FindSymbol;
    Curl c;
    if (!FindSymbol(*lib, "curl_global_init", c.global_init) || !FindSymbol(*lib, "curl_easy_init", c.easy_init) ||
        !FindSymbol(*lib, "curl_easy_cleanup", c.easy_cleanup) || !FindSymbol(*lib, "curl_easy_reset", c.easy_reset) ||
        !FindSymbol(*lib, "curl_easy_setopt", c.easy_setopt) ||
        !FindSymbol(*lib, "curl_easy_perform", c.easy_perform) ||
        !FindSymbol(*lib, "curl_easy_getinfo", c.easy_getinfo) ||
        !FindSymbol(*lib, "curl_easy_strerror", c.easy_strerror) ||
        !FindSymbol(*lib, "curl_slist_append", c.slist_append) ||
        !FindSymbol(*lib, "curl_slist_free_all", c.slist_free_all))
      return base::Err(base::LibraryError());
    // The library stays loaded for the life of the process.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Err(base::Error("curl_global_init failed"));
    return c;
  }();
  return loaded;
}

// libcurl may call this many times for one body, so it appends. A return value other than the
// number of bytes handed in would make libcurl abort the transfer; the same holds for onHeader.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Gets one header line per call and splits it at the first colon: "X-A: b:c" is stored as "x-a"
// with the value "b:c". Lines without a colon, such as the blank one that ends the headers, add
// nothing.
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

Transport::Transport() = default;

// handle_ is set only after curl() has succeeded, so its result needs no check here.
Transport::~Transport() {
  if (handle_ != nullptr) curl()->easy_cleanup(static_cast<CURL*>(handle_));
}

base::Result<HttpResponse> Transport::Send(const std::string& scheme, const HttpRequest& r) {
  const auto& lib = curl();
  if (!lib) return base::Err(base::Errorf("the HTTP library could not start: %w", lib.error()));
  if (handle_ == nullptr) handle_ = lib->easy_init();
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return base::Err(base::Error("the HTTP library could not start"));
  const Curl& c = *lib;
  // Clears the options of the previous request but keeps its open connection, so an old body or
  // header list cannot carry over.
  c.easy_reset(h);
  std::string url = scheme + "://" + r.Host + (r.Path.empty() ? "/" : r.Path);
  if (!r.Query.empty()) url += "?" + QueryString(r.Query);

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : r.Headers) {
    if (base::ToLowerASCII(k) == "host") continue;  // curl writes it from the URL
    headers = c.slist_append(headers, (k + ": " + v).c_str());
  }
  headers = c.slist_append(headers, "Expect:");  // no 100-continue round trip

  HttpResponse resp;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
  if (r.Method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps this pointer instead of copying the bytes, so r.Body must stay unchanged until
    // easy_perform returns. The explicit size lets a body contain zero bytes.
    c.easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &resp.Body);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &resp.Headers);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  c.easy_setopt(h, CURLOPT_TIMEOUT, kRequestSeconds);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_USERAGENT, "ferrowick");
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = c.easy_perform(h);
  c.slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string text = base::Sprintf("%s %s: %s", r.Method, url, c.easy_strerror(rc));
    // With these three codes no connection came about, which ENOTCONN passes on to MayHaveArrived.
    // A time limit is not among them, even if it ran out while connecting, because libcurl reports
    // it with the same code once a request is under way.
    bool unsent = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT;
    return base::Err(unsent ? base::Error::WithErrno(text, ENOTCONN) : base::Error(text));
  }
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.Status);
  return resp;
}

bool MayHaveArrived(const base::Error& sendError) { return !sendError.IsErrno(ENOTCONN); }


base::Result<long> GetStatus(const std::string& url, std::chrono::seconds limit) {
  const auto& lib = curl();
  if (!lib) return base::Err(base::Errorf("the HTTP library could not start: %w", lib.error()));
  const Curl& c = *lib;
  CURL* h = c.easy_init();
  if (h == nullptr) return base::Err(base::Error("the HTTP library could not start"));
  std::string discarded;
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &discarded);
  // libcurl reads 0 as no time limit at all, so a `limit` of zero seconds does not mean "at once".
  c.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_USERAGENT, "ferrowick");
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  if (rc == CURLE_OK) c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(h);
  if (rc != CURLE_OK) return base::Err(base::Error(c.easy_strerror(rc)));
  return status;
}

}  // namespace ferrowick::aws
