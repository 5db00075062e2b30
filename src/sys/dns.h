// What the DNS, asked through the system's resolvers (those /etc/resolv.conf
// names), says about a domain's name servers: the delegation the
// rest of the world follows to find the domain's records.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrowick::sys {

struct NameServerAnswer {
  enum class Kind {
    kFound,       // NS records: Servers holds them
    kNoSuchName,  // NXDOMAIN: the DNS knows no such name
    kNoRecords,   // the name exists and has no NS records of its own
    kNoAnswer,    // no answer to go by: SERVFAIL, refused, timed out, no resolver
  };
  Kind What = Kind::kNoAnswer;
  // Lower case, without a trailing dot, in the order answered.
  std::vector<std::string> Servers;
  // For kNoAnswer: what went wrong, for the user.
  std::string Detail;
};

using NameServerLookup = std::function<NameServerAnswer(const std::string& domain)>;

// One recursive NS question for the domain (taken as absolute: no search
// list) to the resolvers /etc/resolv.conf names, each in turn, two rounds of
// two seconds; a resolver that fails or refuses leaves the question to the next.
NameServerAnswer LookupNameServers(const std::string& domain);

// What a DNS reply (the wire format) says: NXDOMAIN, SERVFAIL or a refusal,
// else its NS records, lower case and without the trailing dot (records of
// other types skipped). kNoAnswer with a Detail for a reply that cannot be read.
NameServerAnswer ParseNameServerReply(const unsigned char* reply, int length);

}  // namespace ferrowick::sys
