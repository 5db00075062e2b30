// HTTPS through libcurl. One Transport keeps one connection alive between
// requests, so each service client talks over a single connection. libcurl
// and everything it pulls in are loaded on the first request, not when the
// program starts: commands that never call AWS start as fast as the tools
// they sit beside.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "aws/sigv4.h"
#include "base/error.h"

namespace ferrowick::aws {

struct HttpResponse {
  long Status = 0;
  Pairs Headers;  // names in lower case
  std::string Body;
  std::string Header(std::string_view lowerName) const;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request to scheme://Host Path?Query. Fails only when no HTTP
  // answer arrived (connection refused, time limit, TLS failure, connection
  // reset); a failure before any connection was made carries ENOTCONN.
  base::Result<HttpResponse> Send(const std::string& scheme, const HttpRequest& r);

 private:
  void* handle_ = nullptr;  // made on the first request
};

// Whether a failed Send may have delivered its request: false only when no
// connection was made (no such host, connection refused), so the service
// cannot have acted on it.
bool MayHaveArrived(const base::Error& sendError);

// A plain GET of `url` within `limit`, following redirects, with the
// library's certificate checks; the last answer's status, or the transport's
// error ("Couldn't resolve host name"). The body is read and dropped.
base::Result<long> GetStatus(const std::string& url, std::chrono::seconds limit);

}  // namespace ferrowick::aws
