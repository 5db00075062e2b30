// Fuzz target: a DNS reply is outside input (any host on the path can send
// one). Whatever the bytes, ParseNameServerReply gives one of its four
// answers, the same each time; the servers it names are host names a
// terminal shows as they are; and those servers, written back as a reply of
// our own, read again as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/dns.h"

using namespace ferrowick::sys;

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void putName(Bytes& out, const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// A reply to an NS question for example.com naming these servers, without
// compression.
Bytes replyNaming(const std::vector<std::string>& servers) {
  Bytes out = {0x12, 0x34, 0x81, 0x80, 0, 1};
  put16(out, static_cast<unsigned>(servers.size()));
  out.insert(out.end(), {0, 0, 0, 0});
  putName(out, "example.com");
  out.insert(out.end(), {0, 2, 0, 1});
  for (const auto& s : servers) {
    putName(out, "example.com");
    out.insert(out.end(), {0, 2, 0, 1, 0, 0, 0x0E, 0x10});
    Bytes data;
    putName(data, s);
    put16(out, static_cast<unsigned>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

bool shownAsIs(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return name.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) return 0;  // a DNS message is never longer
  using Kind = NameServerAnswer::Kind;
  auto got = ParseNameServerReply(data, static_cast<int>(size));
  auto again = ParseNameServerReply(data, static_cast<int>(size));
  if (got.What != again.What || got.Servers != again.Servers || got.Detail != again.Detail) std::abort();

  switch (got.What) {
    case Kind::kNoAnswer:
      if (got.Detail.empty() || !got.Servers.empty()) std::abort();
      return 0;
    case Kind::kNoSuchName:
    case Kind::kNoRecords:
      if (!got.Servers.empty() || !got.Detail.empty()) std::abort();
      return 0;
    case Kind::kFound:
      if (got.Servers.empty() || !got.Detail.empty()) std::abort();
      break;
  }
  for (const auto& s : got.Servers) {
    if (!shownAsIs(s)) std::abort();
  }
  Bytes back = replyNaming(got.Servers);
  if (back.size() > 65535) return 0;
  auto reread = ParseNameServerReply(back.data(), static_cast<int>(back.size()));
  if (reread.What != Kind::kFound || reread.Servers != got.Servers) std::abort();
  return 0;
}
