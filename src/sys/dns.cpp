#include "sys/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>

#include "base/text.h"

namespace ferrowick::sys {
namespace {

constexpr int kTypeNS = 2;
constexpr int kClassIN = 1;

unsigned get16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

std::string canonical(const char* name) {
  std::string out = base::ToLowerASCII(name);
  while (out.ends_with(".")) out.pop_back();
  return out;
}

NameServerAnswer noAnswer(std::string detail) {
  NameServerAnswer a;
  a.What = NameServerAnswer::Kind::kNoAnswer;
  a.Detail = std::move(detail);
  return a;
}

}  // namespace

NameServerAnswer ParseNameServerReply(const unsigned char* reply, int length) {
  if (length < 12) return noAnswer("a reply too short to read");
  const unsigned char* end = reply + length;
  unsigned questions = get16(reply + 4), answers = get16(reply + 6);
  const unsigned char* at = reply + 12;
  char name[1025];
  for (unsigned i = 0; i < questions; ++i) {
    int n = dn_expand(reply, end, at, name, sizeof name);
    if (n < 0 || end - at < n + 4) return noAnswer("a reply that cannot be read");
    at += n + 4;
  }
  NameServerAnswer out;
  for (unsigned i = 0; i < answers; ++i) {
    int n = dn_expand(reply, end, at, name, sizeof name);
    if (n < 0 || end - at < n + 10) return noAnswer("a reply that cannot be read");
    at += n;
    unsigned type = get16(at), klass = get16(at + 2), size = get16(at + 8);
    at += 10;
    if (static_cast<unsigned>(end - at) < size) return noAnswer("a reply that cannot be read");
    if (type == kTypeNS && klass == kClassIN) {
      if (dn_expand(reply, end, at, name, sizeof name) < 0) return noAnswer("a reply that cannot be read");
      out.Servers.push_back(canonical(name));
    }
    at += size;
  }
  out.What = out.Servers.empty() ? NameServerAnswer::Kind::kNoRecords : NameServerAnswer::Kind::kFound;
  return out;
}

NameServerAnswer LookupNameServers(const std::string& domain) {
  // A state of our own: the process-wide one is not safe to share.
  auto state = std::make_unique<struct __res_state>();
  std::memset(state.get(), 0, sizeof *state);
  if (res_ninit(state.get()) != 0) return noAnswer("the system's resolver could not be set up");
  std::string name = domain;
  if (!name.ends_with(".")) name += ".";
  unsigned char reply[8192];
  h_errno = 0;
  int length = res_nquery(state.get(), name.c_str(), kClassIN, kTypeNS, reply, sizeof reply);
  int failure = h_errno;
  res_nclose(state.get());
  if (length >= 0) return ParseNameServerReply(reply, length < static_cast<int>(sizeof reply) ? length : sizeof reply);
  NameServerAnswer a;
  switch (failure) {
    case HOST_NOT_FOUND:
      a.What = NameServerAnswer::Kind::kNoSuchName;
      return a;
    case NO_DATA:
      a.What = NameServerAnswer::Kind::kNoRecords;
      return a;
    case TRY_AGAIN:
      return noAnswer("the resolver failed or did not answer in time");
    case NO_RECOVERY:
      return noAnswer("the resolver refused the question");
    default:
      return noAnswer("the resolver could not be asked");
  }
}

}  // namespace ferrowick::sys
