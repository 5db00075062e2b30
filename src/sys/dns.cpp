#include "sys/dns.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/io.h"
#include "base/text.h"

namespace ferrowick::sys {
namespace {

// What a stub resolver does, as libresolv does it: the name servers of
// /etc/resolv.conf (127.0.0.1 when it names none), each asked in turn, two
// rounds, two seconds each. macOS writes the file from its own DNS settings;
// asking over the wire keeps this to calls both systems have.
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr int kTypeNS = 2;
constexpr int kClassIN = 1;
constexpr int kRounds = 2;
constexpr int kWaitMs = 2000;
constexpr int kMaxServers = 3;

unsigned get16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

NameServerAnswer noAnswer(std::string detail) {
  NameServerAnswer a;
  a.What = NameServerAnswer::Kind::kNoAnswer;
  a.Detail = std::move(detail);
  return a;
}

// The name at `at` (compression followed, with a bound on the jumps), lower
// case without the trailing dot; `next` is set to just past it where it
// stands. False for a name that runs out of the reply.
bool readName(const unsigned char* reply, std::size_t length, std::size_t at, std::string& name, std::size_t& next) {
  name.clear();
  bool jumped = false;
  for (int jumps = 0; jumps < 64;) {
    if (at >= length) return false;
    unsigned size = reply[at];
    if ((size & 0xC0) == 0xC0) {
      if (at + 1 >= length) return false;
      if (!jumped) next = at + 2;
      jumped = true;
      at = ((size & 0x3F) << 8) | reply[at + 1];
      ++jumps;
      continue;
    }
    if (size & 0xC0) return false;
    if (size == 0) {
      if (!jumped) next = at + 1;
      name = base::ToLowerASCII(name);
      return name.size() <= 255;
    }
    if (at + 1 + size > length) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(reply + at + 1), size);
    at += 1 + size;
  }
  return false;
}

// A name server's name is shown to the user and compared with the hosted
// zone's: only a host name's letters, digits, hyphens and underscores, in
// labels, pass (a reply's bytes are outside input, and a terminal obeys the
// escapes among them).
bool hostName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos;
}

// A recursive NS question for the name, or empty for a name DNS cannot carry.
std::string question(const std::string& domain, unsigned id) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string name = domain;
  while (name.ends_with(".")) name.pop_back();
  if (name.empty() || name.size() > 253) return "";
  for (const auto& label : base::Split(name, ".")) {
    if (label.empty() || label.size() > 63) return "";
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string{0, 0, static_cast<char>(kTypeNS), 0, static_cast<char>(kClassIN)};
  return q;
}

std::vector<std::string> resolvers() {
  std::vector<std::string> out;
  if (auto text = base::ReadFile(kResolvConf)) {
    for (const auto& raw : base::Split(*text, "\n")) {
      auto words = base::Fields(raw);
      if (words.size() >= 2 && words[0] == "nameserver" && out.size() < kMaxServers) out.push_back(words[1]);
    }
  }
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

// One exchange with one server: the reply, or empty when none came in time.
std::string ask(const std::string& server, const std::string& query) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server.c_str(), "53", &hints, &found) != 0 || found == nullptr) return "";
  int fd = ::socket(found->ai_family, SOCK_DGRAM, 0);
  std::string reply;
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;  // refused: nothing listens there
      // Only the answer to this question: its id, a reply.
      if (n >= 12 && std::memcmp(buffer, query.data(), 2) == 0 && (buffer[2] & 0x80)) {
        reply.assign(buffer, static_cast<std::size_t>(n));
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(found);
  return reply;
}

}  // namespace

NameServerAnswer ParseNameServerReply(const unsigned char* reply, int size) {
  if (size < 12) return noAnswer("a reply too short to read");
  const std::size_t length = static_cast<std::size_t>(size);
  unsigned rcode = reply[3] & 0x0F;
  if (rcode == 3) return NameServerAnswer{NameServerAnswer::Kind::kNoSuchName, {}, ""};
  if (rcode == 2) return noAnswer("the resolver failed (SERVFAIL)");
  if (rcode == 5) return noAnswer("the resolver refused the question");
  if (rcode != 0) return noAnswer(base::Sprintf("the resolver answered with error %d", rcode));
  unsigned questions = get16(reply + 4), answers = get16(reply + 6);
  std::size_t at = 12;
  std::string name;
  for (unsigned i = 0; i < questions; ++i) {
    if (!readName(reply, length, at, name, at) || length - at < 4) return noAnswer("a reply that cannot be read");
    at += 4;
  }
  NameServerAnswer out;
  for (unsigned i = 0; i < answers; ++i) {
    if (!readName(reply, length, at, name, at) || length - at < 10) return noAnswer("a reply that cannot be read");
    unsigned type = get16(reply + at), klass = get16(reply + at + 2), data = get16(reply + at + 8);
    at += 10;
    if (length - at < data) return noAnswer("a reply that cannot be read");
    if (type == kTypeNS && klass == kClassIN) {
      std::size_t unused = 0;
      if (!readName(reply, length, at, name, unused) || name.empty()) return noAnswer("a reply that cannot be read");
      if (!hostName(name)) return noAnswer("a reply naming a name server that is not a host name");
      out.Servers.push_back(name);
    }
    at += data;
  }
  out.What = out.Servers.empty() ? NameServerAnswer::Kind::kNoRecords : NameServerAnswer::Kind::kFound;
  return out;
}

NameServerAnswer LookupNameServers(const std::string& domain) {
  unsigned id = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()) & 0xFFFF;
  std::string query = question(domain, id);
  if (query.empty()) return noAnswer(base::Sprintf("%q is not a name the DNS can be asked about", domain));
  auto servers = resolvers();
  NameServerAnswer last = noAnswer(base::Sprintf("no answer from %s (%s)", base::Join(servers, ", "), kResolvConf));
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& server : servers) {
      std::string reply = ask(server, query);
      if (reply.empty()) continue;
      auto answer = ParseNameServerReply(reinterpret_cast<const unsigned char*>(reply.data()), static_cast<int>(reply.size()));
      // A server that failed or refused: the next one may know.
      if (answer.What != NameServerAnswer::Kind::kNoAnswer) return answer;
      last = answer;
      last.Detail += " (" + server + ")";
    }
  }
  return last;
}

}  // namespace ferrowick::sys
