#include "sys/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowick::sys {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A name in the wire format, uncompressed.
Bytes name(const std::string& text) {
  Bytes out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), text.begin() + start, text.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes header(int answers, unsigned char rcode = 0) {
  return {0x12, 0x34, 0x81, static_cast<unsigned char>(0x80 | rcode), 0, 1, 0, static_cast<unsigned char>(answers), 0, 0, 0, 0};
}

// The question for dev.example.com NS; "example.com" starts at offset 16.
Bytes question() { return name("dev.example.com") + Bytes{0, 2, 0, 1}; }

Bytes record(unsigned type, const Bytes& data) {
  return Bytes{0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0x0E, 0x10, 0,
               static_cast<unsigned char>(data.size())} +
         data;
}

TEST(ParseNameServerReply, NameServersOfTheAnswer) {
  using Kind = NameServerAnswer::Kind;
  struct Case {
    const char* name;
    Bytes reply;
    Kind what;
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"plain, compressed, in upper case, a CNAME among them",
       header(3) + question() + record(2, name("NS-1.AWSDNS-00.COM")) + record(5, name("other.example.com")) +
           record(2, Bytes{2, 'n', 's', 3, 't', 'w', 'o', 0xC0, 16}),
       Kind::kFound,
       {"ns-1.awsdns-00.com", "ns.two.example.com"}},
      {"no answer records", header(0) + question(), Kind::kNoRecords, {}},
      {"no such domain", header(0, 3) + question(), Kind::kNoSuchName, {}},
      {"the resolver failed", header(0, 2) + question(), Kind::kNoAnswer, {}},
      {"the resolver refused", header(0, 5) + question(), Kind::kNoAnswer, {}},
      {"a pointer to itself", header(1) + question() + record(2, Bytes{0xC0, 45}), Kind::kNoAnswer, {}},
      {"only another type", header(1) + question() + record(5, name("x.example.com")), Kind::kNoRecords, {}},
      {"shorter than a header", Bytes{0x12, 0x34, 0x81}, Kind::kNoAnswer, {}},
      {"a record cut short", header(1) + question() + Bytes{0xC0, 0x0C, 0, 2, 0, 1, 0, 0, 0x0E, 0x10, 0, 40, 3, 'n'},
       Kind::kNoAnswer, {}},
      {"more records promised than sent", header(2) + question() + record(2, name("ns.example.com")), Kind::kNoAnswer,
       {}},
      {"a name server's name carrying a terminal escape",
       header(1) + question() + record(2, Bytes{5, 0x1B, '[', '2', 'J', 'x', 3, 'c', 'o', 'm', 0}), Kind::kNoAnswer, {}},
      {"a pointer out of the reply", header(1) + question() + record(2, Bytes{2, 'n', 's', 0xC0, 0xF0}), Kind::kNoAnswer,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNameServerReply(c.reply.data(), static_cast<int>(c.reply.size()));
    EXPECT_EQ(got.What, c.what);
    if (c.what == Kind::kNoAnswer) {
      EXPECT_FALSE(got.Detail.empty());
    } else {
      EXPECT_EQ(got.Servers, c.servers);
    }
  }
}

}  // namespace
}  // namespace ferrowick::sys
