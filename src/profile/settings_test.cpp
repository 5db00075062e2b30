/*
 * Pins down the exact results of parsing, validating, deriving and storing a deployment profile,
 * down to the wording and order of the error texts. The validation tests start from one passing
 * record, built by valid(), change something in it, and compare what problems() returns with the
 * expected list. The parsing tests walk tables of input and outcome, and the JSON tests write a
 * record out, look at the text, and read it back into a second record. Every test builds its own
 * record, so the tests can run in any order. A reworded message, a reordered check or a new stored
 * field therefore has to be changed here too.
 */
#include "profile/settings.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace ferrowick::profile {
namespace {

// What stands before each problem in an error list: a new line, an indent and a bullet. The bullet
// is written as byte escapes, so the expected text does not depend on how the compiler reads this
// source. The blank after the last escape also ends it, since a hex escape runs on for as long as
// hex digits follow.
const std::string kDot = "\n  \xC2\xB7 ";

// A record that passes every check; cases change one thing.
Settings valid() {
  Settings s = DefaultSettings();
  s.StackName = "ferrowick-123456789012-eu-west-1";
  s.Region = "eu-west-1";
  s.DomainName = "updates.example.com";
  return s;
}

void tunnel(Settings& s, const char* subnet, const char* client, const char* gateway) {
  s.VpnCidr = subnet;
  s.ClientAddress = client;
  s.GatewayAddress = gateway;
}

// Returns an empty string when the record passes, otherwise the error text without its heading and
// first bullet. A single problem thus compares as a bare sentence, and several are joined by kDot.
std::string problems(const Settings& s) {
  auto st = Validate(s);
  if (st) return "";
  const std::string heading = "this deployment cannot work as described:" + kDot;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_TRUE(st.error().Text().starts_with(heading)) << st.error().Text();
  return st.error().Text().substr(heading.size());
}

TEST(PortMapping, Parse) {
  struct Case {
    const char* text;
    PortMapping want;
  };
  // White space around the text is dropped, a single number serves as both local and published
  // port, a leading plus sign is accepted, and both ends of the range, 1 and 65535, are valid.
  const Case ok[] = {{" 3000:8080 ", {3000, 8080}}, {"5432", {5432, 5432}}, {"+80", {80, 80}}, {"1:65535", {1, 65535}}};
  for (const Case& c : ok) {
    auto m = ParsePortMapping(c.text);
    // Fatal, because the next line dereferences the result, which holds no mapping after a
    // failure.
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(*m, c.want);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Each message quotes the whole text first and then the piece that failed. The text is split at
  // its first colon, so "1:2:3" gives "1" and "2:3", and the second piece is the one refused.
  // "3000:" leaves an empty published port, which is an error and not a request to reuse the local
  // one.
  const Bad bad[] = {
      {"3000:", "\"3000:\" is not a port mapping: \"\" is not a port number between 1 and 65535"},
      {"0", "\"0\" is not a port mapping: \"0\" is not a port number between 1 and 65535"},
      {"1:2:3", "\"1:2:3\" is not a port mapping: \"2:3\" is not a port number between 1 and 65535"},
      {"http:443", "\"http:443\" is not a port mapping: \"http\" is not a port number between 1 and 65535"},
      {"70000", "\"70000\" is not a port mapping: \"70000\" is not a port number between 1 and 65535"},
      {"-1", "\"-1\" is not a port mapping: \"-1\" is not a port number between 1 and 65535"},
  };
  for (const Bad& c : bad) {
    auto m = ParsePortMapping(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().Text(), c.error);
    // The error must keep an inner error as its cause. Comparing the text alone would not notice
    // if the cause were dropped and its words merely copied into the message.
    ASSERT_NE(m.error().Cause(), nullptr);
  }
  // The short form is used when both ports are equal, so the two forms String() writes are also
  // two forms ParsePortMapping() reads.
  EXPECT_EQ((PortMapping{5432, 5432}).String(), "5432");
  EXPECT_EQ((PortMapping{3000, 8080}).String(), "3000:8080");
}

TEST(PortMapping, ParseList) {
  // The blank item between the commas and the empty one after the last comma are both skipped,
  // leaving two mappings in the order given.
  auto list = ParsePortMappings("5432, ,3000:8080,");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<PortMapping>{{5432, 5432}, {3000, 8080}}));
  // Empty text is a valid list with no mappings. ParseAllowList() differs here: it refuses text
  // that names nothing.
  auto none = ParsePortMappings("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Parsing stops at the first failure: "22" is fine, "x" is reported, and "y" is not mentioned.
  // The message is the one ParsePortMapping() gives for "x", with no heading for the list.
  auto bad = ParsePortMappings("22,x,y");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "\"x\" is not a port mapping: \"x\" is not a port number between 1 and 65535");
}

// The networks that may reach the hostname: what the flag takes, and what it
// refuses before any AWS call (the security group would refuse the rule late,
// or one family would overflow the template's slots).
TEST(AllowList, Parse) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // empty: refused with error
    std::string error;
  };
  const Case cases[] = {
      {" 198.51.100.0/24 , 2001:db8::/32,", {"198.51.100.0/24", "2001:db8::/32"}, ""},
      {"0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}, ""},
      {"192.0.2.7/32", {"192.0.2.7/32"}, ""},
      {"", {}, "the allow-list names no network; give 0.0.0.0/0,::/0 for everyone"},
      {" , ", {}, "the allow-list names no network; give 0.0.0.0/0,::/0 for everyone"},
      {"192.0.2.7", {}, "the allow-list cannot be used:" + kDot +
                            "\"192.0.2.7\" is not a network in CIDR form, such as 198.51.100.0/24 or 2001:db8::/32"},
      {"office", {}, "the allow-list cannot be used:" + kDot +
                         "\"office\" is not a network in CIDR form, such as 198.51.100.0/24 or 2001:db8::/32"},
      {"198.51.100.1/24,2001:db8::1/32", {},
       "the allow-list cannot be used:" + kDot + "\"198.51.100.1/24\" has host bits set; the network it lies in is "
       "198.51.100.0/24" + kDot + "\"2001:db8::1/32\" has host bits set; the network it lies in is 2001:db8::/32"},
      {"10.0.0.0/8,10.0.0.0/8", {}, "the allow-list cannot be used:" + kDot + "10.0.0.0/8 is allowed twice"},
      {"10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,10.0.0.4/32,10.0.0.5/32,::/0", {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32",
                                                                             "10.0.0.4/32", "10.0.0.5/32", "::/0"}, ""},
      {"10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,10.0.0.4/32,10.0.0.5/32,10.0.0.6/32", {},
       "the allow-list cannot be used:" + kDot + "6 IPv4 networks were allowed and the load balancer's group has room "
                                                 "for 5"},
  };
  for (const Case& c : cases) {
    auto got = ParseAllowList(c.text);
    // The error field decides which outcome a case expects, so a case that should be refused must
    // give its full text.
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    }
  }
}

// A stored record is checked as the flag is: a settings file edited by hand
// or carried from another version cannot send a bad rule to AWS.
TEST(AllowList, StoredRecordIsValidated) {
  Settings s = valid();
  EXPECT_EQ(s.AllowedNetworks(), (std::vector<std::string>{"0.0.0.0/0", "::/0"})) << "empty is everyone";
  // Assigned straight to the field, so ParseAllowList() never sees these entries and Validate()
  // has to catch them. The duplicate comes before "x" because problems follow the order of the
  // list, and each one carries its own "the allow-list:" prefix since it now stands among problems
  // of other fields.
  s.AllowFrom = {"192.0.2.0/24", "192.0.2.0/24", "x"};
  EXPECT_EQ(problems(s), "the allow-list: 192.0.2.0/24 is allowed twice" + kDot +
                             "the allow-list: \"x\" is not a network in CIDR form, such as 198.51.100.0/24 or "
                             "2001:db8::/32");
  s.AllowFrom = {"192.0.2.0/24"};
  EXPECT_EQ(problems(s), "");
  EXPECT_EQ(s.AllowedNetworks(), s.AllowFrom);
}

TEST(Settings, DerivedValues) {
  Settings s = valid();
  s.StackName = "demo";
  // The service mapping is local port first, published port second. The URLs below leave out 443
  // because it is the default port of https, and show any other port, as 8443 does.
  EXPECT_EQ(s.ServiceMapping(), std::make_pair(3000, 443));
  EXPECT_EQ(s.ServiceURL(), "https://updates.example.com");
  EXPECT_EQ(s.HealthCheckURL(), "https://updates.example.com/hc");
  EXPECT_EQ(s.PeersParameter(), "/demo/wireguard/peers");
  EXPECT_EQ(s.ServerKeyParameter(), "/demo/wireguard/server-public-key");
  EXPECT_EQ(s.TunnelConfigPath(), "/etc/wireguard/wg0.conf");
  s.PublishedPort = "8443";
  EXPECT_EQ(s.ServiceURL(), "https://updates.example.com:8443");
  // Text that is no number never makes these getters fail: the published port falls back to 443,
  // while the local port becomes 0, which is not a usable port. An empty published port, set next,
  // falls back to 443 as well.
  s.PublishedPort = "abc";
  s.ServicePort = "x";
  EXPECT_EQ(s.ServiceMapping(), std::make_pair(0, 443));
  s.PublishedPort = "";
  EXPECT_EQ(s.ServiceMapping().second, 443);
  // An empty interface name still yields a path, built with wg0, instead of one ending in "/.key".
  s.InterfaceName = "";
  EXPECT_EQ(s.ClientKeyPath(), "/etc/wireguard/wg0.key");
  s.InterfaceName = "wg3";
  EXPECT_EQ(s.ClientKeyPath(), "/etc/wireguard/wg3.key");
  // The entry that does not parse is left out without an error, so the result can be shorter than
  // TcpPorts. Reporting such an entry is the job of Validate(), as the PortProblems test shows.
  s.TcpPorts = {"5432", "bad", "3000:8080"};
  EXPECT_EQ(s.TcpMappings(), (std::vector<PortMapping>{{5432, 5432}, {3000, 8080}}));
}

TEST(Validate, EmptyRecordListsEveryProblemInOrder) {
  // A plain Settings{} has none of the defaults, so nearly every text is empty. The order is that
  // of the checks, not of the fields: the profile name is the first field but comes sixth here.
  // Some rules stay silent: an idle timeout of 0 is allowed, the alarm address, webhook and peer
  // label may be empty, and two equal but empty tunnel addresses are not reported as shared.
  auto st = Validate(Settings{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "this deployment cannot work as described:" + kDot +
                "the stack name must start with a letter and hold only letters, digits and hyphens" + kDot +
                "no region: pass --region, or set one on the AWS profile" + kDot +
                "no hostname: pass --domain with the name this deployment should serve" + kDot +
                "\"\" is not a port number" + kDot + "the health check path must start with /" + kDot +
                "\"\" is not a usable profile name: letters, digits, - and _, up to 32 characters" + kDot +
                "\"\" is not a usable interface name" + kDot +
                "the tunnel address of this machine, \"\", is not an IPv4 address" + kDot +
                "the tunnel address of the gateway, \"\", is not an IPv4 address" + kDot +
                "\"\" is not a subnet in CIDR notation");
}

TEST(Validate, EachRule) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // works on the record it is handed.
    void (*change)(Settings&);
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"valid", [](Settings&) {}, ""},
      {"stack 128 chars", [](Settings& s) { s.StackName = "a" + std::string(127, '-'); }, ""},
      {"stack 129 chars", [](Settings& s) { s.StackName = "a" + std::string(128, 'b'); },
       "the stack name is 129 characters long; CloudFormation allows at most 128"},
      {"stack 140 chars", [](Settings& s) { s.StackName = "ferrowick-" + std::string(130, 'x'); },
       "the stack name is 140 characters long; CloudFormation allows at most 128"},
      {"stack digit first", [](Settings& s) { s.StackName = "1abc"; },
       "the stack name must start with a letter and hold only letters, digits and hyphens"},
      {"stack underscore", [](Settings& s) { s.StackName = "a_b"; },
       "the stack name must start with a letter and hold only letters, digits and hyphens"},
      {"gov region", [](Settings& s) { s.Region = "us-gov-west-1"; }, ""},
      {"bad region", [](Settings& s) { s.Region = "EU-west-1"; }, "\"EU-west-1\" is not a region name"},
      {"region two digits", [](Settings& s) { s.Region = "eu-west-12"; }, "\"eu-west-12\" is not a region name"},
      {"zone apex", [](Settings& s) { s.DomainName = "example.com"; },
       "\"example.com\" has no host part: the hostname needs three labels, like updates.example.com, so the record "
       "goes inside the zone rather than over it"},
      {"single label", [](Settings& s) { s.DomainName = "localhost"; }, "\"localhost\" is not a fully qualified hostname"},
      {"trailing dot", [](Settings& s) { s.DomainName = "a.example.com."; },
       "\"a.example.com.\" ends in a dot; give the name without it: a.example.com"},
      {"only dots", [](Settings& s) { s.DomainName = "a..com."; }, "\"a..com.\" is not a fully qualified hostname"},
      {"hostname 64 chars", [](Settings& s) { s.DomainName = std::string(52, 'h') + ".example.com"; }, ""},
      {"hostname 65 chars", [](Settings& s) { s.DomainName = std::string(62, 'h') + ".ab"; },
       "the hostname \"" + std::string(62, 'h') + ".a\xE2\x80\xA6\" is 65 characters long; its certificate can name at most 64"},
      {"hostname 260 chars", [](Settings& s) { s.DomainName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                             std::string(63, 'c') + "." + std::string(64, 'd') + ".com"; },
       "the hostname \"" + std::string(63, 'a') + ".\xE2\x80\xA6\" is 260 characters long; its certificate can name at most 64"},
      {"IPv4 address", [](Settings& s) { s.DomainName = "203.0.113.10"; },
       "\"203.0.113.10\" is an IP address; the deployment serves a hostname, like updates.example.com"},
      {"label ends in hyphen", [](Settings& s) { s.DomainName = "a-.example.com"; },
       "\"a-.example.com\" is not a fully qualified hostname"},
      {"inner hyphen", [](Settings& s) { s.DomainName = "my-app.dev.example.com"; }, ""},
      {"service port blank", [](Settings& s) { s.ServicePort = " 3000"; }, "\" 3000\" is not a port number"},
      {"service port range", [](Settings& s) { s.ServicePort = "65536"; }, "\"65536\" is not a port number"},
      {"service port signed", [](Settings& s) { s.ServicePort = "+3000"; }, ""},
      {"health path", [](Settings& s) { s.HealthCheckPath = "hc"; }, "the health check path must start with /"},
      {"health path query", [](Settings& s) { s.HealthCheckPath = "/hc?deep=1&x=%20"; }, ""},
      {"health path blank", [](Settings& s) { s.HealthCheckPath = "/h c"; },
       "the health check path \"/h c\" holds a blank or a control character"},
      {"health path newline", [](Settings& s) { s.HealthCheckPath = "/hc\n"; },
       "the health check path \"/hc\\n\" holds a blank or a control character"},
      {"health path 1024", [](Settings& s) { s.HealthCheckPath = "/" + std::string(1023, 'p'); }, ""},
      {"health path 2000", [](Settings& s) { s.HealthCheckPath = "/" + std::string(1999, 'p'); },
       "the health check path is 2000 characters long; the load balancer takes at most 1024"},
      {"profile name", [](Settings& s) { s.ProfileName = "-x"; },
       "\"-x\" is not a usable profile name: letters, digits, - and _, up to 32 characters"},
      {"profile 32 chars", [](Settings& s) { s.ProfileName = std::string(32, 'p'); }, ""},
      {"idle 0", [](Settings& s) { s.IdleTimeoutMinutes = 0; }, ""},
      {"idle 1440", [](Settings& s) { s.IdleTimeoutMinutes = 1440; }, ""},
      {"idle -1", [](Settings& s) { s.IdleTimeoutMinutes = -1; },
       "the idle timeout is -1 minutes; it has to be between 0 (never) and 1440"},
      {"idle 1441", [](Settings& s) { s.IdleTimeoutMinutes = 1441; },
       "the idle timeout is 1441 minutes; it has to be between 0 (never) and 1440"},
      {"interface", [](Settings& s) { s.InterfaceName = "Wg0"; }, "\"Wg0\" is not a usable interface name"},
      {"interface 16 chars", [](Settings& s) { s.InterfaceName = "w" + std::string(15, '0'); },
       "\"w000000000000000\" is not a usable interface name"},
      {"mapped address", [](Settings& s) { s.ClientAddress = "::ffff:10.100.0.2"; }, ""},
      {"IPv6 address", [](Settings& s) { s.ClientAddress = "fd00::2"; },
       "the tunnel address of this machine, \"fd00::2\", is not an IPv4 address" + kDot +
           "the tunnel address of this machine, fd00::2, is outside the tunnel subnet 10.100.0.0/24"},
      {"shared address", [](Settings& s) { s.GatewayAddress = s.ClientAddress; },
       "this machine and the gateway cannot share a tunnel address"},
      {"outside subnet", [](Settings& s) { s.VpnCidr = "10.110.0.0/24"; },
       "the tunnel address of this machine, 10.100.0.2, is outside the tunnel subnet 10.110.0.0/24" + kDot +
           "the tunnel address of the gateway, 10.100.0.1, is outside the tunnel subnet 10.110.0.0/24"},
      {"subnet text", [](Settings& s) { s.VpnCidr = "10.100.0.0"; }, "\"10.100.0.0\" is not a subnet in CIDR notation"},
      {"subnet host bits", [](Settings& s) { s.VpnCidr = "10.100.0.5/24"; },
       "\"10.100.0.5/24\" has host bits set; the subnet it lies in is 10.100.0.0/24"},
      {"client is the network address", [](Settings& s) { s.ClientAddress = "10.100.0.0"; },
       "the tunnel address of this machine, 10.100.0.0, is the network address of 10.100.0.0/24, not one a host can have"},
      {"gateway is the broadcast address", [](Settings& s) { s.GatewayAddress = "10.100.0.255"; },
       "the tunnel address of the gateway, 10.100.0.255, is the broadcast address of 10.100.0.0/24, not one a host can "
       "have"},
      {"/30 ends", [](Settings& s) { tunnel(s, "10.100.0.4/30", "10.100.0.6", "10.100.0.7"); },
       "the tunnel address of the gateway, 10.100.0.7, is the broadcast address of 10.100.0.4/30, not one a host can "
       "have"},
      {"/31 has no broadcast", [](Settings& s) { tunnel(s, "10.100.0.4/31", "10.100.0.4", "10.100.0.5"); }, ""},
      // A public range is said to be one, not that the default addresses lie outside it.
      {"public subnet, default addresses", [](Settings& s) { s.VpnCidr = "8.8.8.0/24"; },
       "the tunnel subnet 8.8.8.0/24 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      // The load balancer sends to private and shared addresses only.
      {"public subnet", [](Settings& s) { tunnel(s, "11.0.0.0/24", "11.0.0.2", "11.0.0.1"); },
       "the tunnel subnet 11.0.0.0/24 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      {"subnet wider than a private range", [](Settings& s) { tunnel(s, "172.0.0.0/10", "172.16.0.2", "172.16.0.1"); },
       "the tunnel subnet 172.0.0.0/10 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      {"172.16/12 at its end", [](Settings& s) { tunnel(s, "172.31.255.0/24", "172.31.255.2", "172.31.255.1"); }, ""},
      {"just past 172.16/12", [](Settings& s) { tunnel(s, "172.32.0.0/24", "172.32.0.2", "172.32.0.1"); },
       "the tunnel subnet 172.32.0.0/24 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      {"192.168/16", [](Settings& s) { tunnel(s, "192.168.77.0/24", "192.168.77.2", "192.168.77.1"); }, ""},
      {"shared address space", [](Settings& s) { tunnel(s, "100.127.0.0/24", "100.127.0.2", "100.127.0.1"); }, ""},
      {"IPv6 subnet", [](Settings& s) { tunnel(s, "fd00::/64", "10.100.0.2", "10.100.0.1"); },
       "the tunnel subnet fd00::/64 is outside the private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
       "100.64.0.0/10), and the load balancer sends to no other address"},
      {"email", [](Settings& s) { s.AlarmEmail = "ops@example.com"; }, ""},
      {"email no dot", [](Settings& s) { s.AlarmEmail = "ops@example"; }, "\"ops@example\" is not an email address"},
      {"email blank", [](Settings& s) { s.AlarmEmail = "o ps@example.com"; }, "\"o ps@example.com\" is not an email address"},
      {"email two ats", [](Settings& s) { s.AlarmEmail = "a@b@c.d"; }, "\"a@b@c.d\" is not an email address"},
      {"webhook", [](Settings& s) { s.AlarmWebhook = "https://hooks.example.com/x"; }, ""},
      {"webhook http", [](Settings& s) { s.AlarmWebhook = "http://hooks.example.com/x"; },
       "the alarm webhook must be an https:// URL"},
      {"webhook case", [](Settings& s) { s.AlarmWebhook = "HTTPS://hooks.example.com/x"; },
       "the alarm webhook must be an https:// URL"},
      {"webhook no host", [](Settings& s) { s.AlarmWebhook = "https://"; }, "the alarm webhook \"https://\" names no host"},
      {"webhook path only", [](Settings& s) { s.AlarmWebhook = "https:///x"; },
       "the alarm webhook \"https:///x\" names no host"},
      {"webhook blank", [](Settings& s) { s.AlarmWebhook = "https://hooks.example.com/a b"; },
       "the alarm webhook \"https://hooks.example.com/a b\" holds a blank or a control character"},
      {"peer label", [](Settings& s) { s.PeerLabel = "studio mac (2nd floor) \xC3\xA9"; }, ""},
      {"peer label escape", [](Settings& s) { s.PeerLabel = "evil\x1b[31m"; },
       "the peer label \"evil\\x1b[31m\" holds control or invisible characters, which every workstation's terminal "
       "would receive"},
      {"peer label newline", [](Settings& s) { s.PeerLabel = "a\n\xE2\x9C\x93 forged"; },
       "the peer label \"a\\n\xE2\x9C\x93 forged\" holds control or invisible characters, which every workstation's "
       "terminal would receive"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change carries over into the next one.
    Settings s = valid();
    c.change(s);
    // Not fatal, so one failing case does not hide those after it; the name tells which case it
    // was.
    EXPECT_EQ(problems(s), c.want) << c.name;
  }
}

TEST(Validate, PortProblems) {
  struct Case {
    std::vector<std::string> tcp;
    std::string want;
  };
  // Ports 6000 to 6009, exactly the ten there is room for. The list of twelve adds 6010 and "bad":
  // the limit counts entries, not entries that parse, so the message says 12 and "bad" is still
  // reported after it.
  std::vector<std::string> ten;
  for (int p = 6000; p < 6010; ++p) ten.push_back(std::to_string(p));
  std::vector<std::string> eleven = ten, twelve = ten;
  eleven.push_back("6010");
  twelve.insert(twelve.end(), {"6010", "bad"});
  // Published ports must differ from each other and from the hostname's own 443, which is why
  // "8443:443" fails with a single entry. Local ports may repeat, as 51820 does, but may not be
  // the service's port 3000. Port 51820 is refused as a published port and accepted as a local
  // one. In the first case "3000:8080" breaks two rules and both are listed.
  const Case cases[] = {
      {{"8080", "3000:8080"}, "port 8080 is published twice; two listeners cannot share one port" + kDot +
                                  "the TCP port 3000:8080 forwards to 3000, the service's own port on this machine, "
                                  "which the hostname already publishes on 443"},
      // The service's own port is admitted once, for the hostname.
      {{"3000"}, "the TCP port 3000 forwards to 3000, the service's own port on this machine, which the hostname "
                 "already publishes on 443"},
      {{"5432", "3000:8443"}, "the TCP port 3000:8443 forwards to 3000, the service's own port on this machine, which "
                              "the hostname already publishes on 443"},
      {{"3001"}, ""},
      {{"8443:443"}, "port 443 is published twice; two listeners cannot share one port"},
      {{"9000:51820"}, "port 51820 is the WireGuard endpoint itself"},
      {{"51820:9000", "51820:9001"}, ""},
      {ten, ""},
      {eleven, "11 TCP ports were asked for and the deployment has room for 10"},
      {twelve, "12 TCP ports were asked for and the deployment has room for 10" + kDot +
                   "\"bad\" is not a port mapping: \"bad\" is not a port number between 1 and 65535"},
  };
  for (const Case& c : cases) {
    Settings s = valid();
    s.TcpPorts = c.tcp;
    EXPECT_EQ(problems(s), c.want);
  }
}

TEST(ValidateNetwork, Problems) {
  Settings s = valid();
  // valid() carries no discovery results, so all four kinds are missing at once. The hosted zone
  // message names the hostname it was looked up for.
  auto st = ValidateNetwork(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the account is not ready for this deployment:" + kDot + "no VPC was discovered" + kDot +
                                   "no public subnet was discovered" + kDot +
                                   "no route table was discovered, so no traffic would reach the tunnel" + kDot +
                                   "no Route53 hosted zone is authoritative for updates.example.com");
  s.VpcID = "vpc-1";
  s.VpcCidr = "10.0.0.0/8";
  s.SubnetIDs = std::vector<std::string>{"subnet-1"};
  s.RouteTableIDs = std::vector<std::string>{"rtb-1"};
  s.HostedZoneID = "Z1";
  st = ValidateNetwork(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the account is not ready for this deployment:" + kDot +
                                   "the tunnel address 10.100.0.2 falls inside the VPC range 10.0.0.0/8; choose a tunnel "
                                   "subnet outside it");
  s.VpcCidr = "172.31.0.0/16";
  EXPECT_TRUE(ValidateNetwork(s).has_value());
}

TEST(SettingsJson, StoredFormAndRoundTrip) {
  Settings s = DefaultSettings();
  // A fixed label replaces the host name, which would otherwise go into the stored text and could
  // by chance contain one of the strings searched for below.
  s.PeerLabel = "mac";
  s.AccessKeyID = "AKIAEXAMPLE";
  s.SecretAccessKey = "secret";
  // Set but empty, in contrast to GatewaySubnetIDs, which was never set. The stored text must keep
  // the two apart as [] and null.
  s.SubnetIDs = std::vector<std::string>{};
  // Given out of order on purpose of the check below: a std::map sorts its keys as text, so
  // "3000:8080" is written before "5432" because '3' sorts before '5'.
  s.TcpTargetGroups = {{"5432", "arn:b"}, {"3000:8080", "arn:a"}};
  base::Json j = ToJson(s);
  std::string text = base::EncodeIndented(j);
  EXPECT_EQ(text.find("AKIAEXAMPLE"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("tcpPorts"), std::string::npos) << "omitted when empty";
  EXPECT_EQ(text.find("stagedKeyPath"), std::string::npos);
  EXPECT_NE(text.find("\"publishedPort\": \"443\""), std::string::npos);
  EXPECT_NE(text.find("\"subnetIds\": [],\n  \"gatewaySubnetIds\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tcpTargetGroups\": {\n    \"3000:8080\": \"arn:a\",\n    \"5432\": \"arn:b\"\n  },"),
            std::string::npos);
  // Keys in field order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Fatal, because keys[0], keys[1] and keys.back() must not be read from a list that is too
  // short.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "profileName");
  EXPECT_EQ(keys[1], "profile");
  EXPECT_EQ(keys.back(), "gatewayGroupName");
  // The three left out are tcpPorts, allowFrom and stagedKeyPath. The published port and the TCP
  // target groups can be left out too, but both hold a value here and are counted. Adding a stored
  // field changes this number.
  EXPECT_EQ(keys.size(), 35u) << "40 fields less the two never written and the three omitted when empty";
  EXPECT_EQ(text.find("allowFrom"), std::string::npos) << "omitted when empty: everyone";

  // Starts from an empty record and not from DefaultSettings(), so a field that is lost on the way
  // shows up as a difference instead of being covered by its default.
  Settings back;
  ASSERT_TRUE(FromJson(base::ParseJson(text).value(), back).has_value());
  // The credentials are not stored, so they are the one difference allowed between the record
  // written and the record read back.
  Settings want = s;
  want.AccessKeyID.clear();
  want.SecretAccessKey.clear();
  EXPECT_EQ(back, want);

  // With a value the key appears in its field position, between healthCheckPath and
  // idleTimeoutMinutes. TcpPorts lies between those fields too, but it is still empty and so
  // absent.
  s.AllowFrom = {"198.51.100.0/24", "2001:db8::/32"};
  text = base::EncodeIndented(ToJson(s));
  EXPECT_NE(text.find("\"healthCheckPath\": \"/hc\",\n  \"allowFrom\": [\n    \"198.51.100.0/24\",\n    "
                      "\"2001:db8::/32\"\n  ],\n  \"idleTimeoutMinutes\""),
            std::string::npos)
      << text;
  Settings limited;
  ASSERT_TRUE(FromJson(base::ParseJson(text).value(), limited).has_value());
  EXPECT_EQ(limited.AllowFrom, s.AllowFrom);
}

TEST(SettingsJson, ReadingKeepsWhatIsMissingAndRejectsWrongTypes) {
  Settings s = DefaultSettings();
  auto j = base::ParseJson(R"({"region":"eu-west-1","unknown":1,"routeTableIds":null,"domainName":null})").value();
  // Both values are set first so that the nulls in the input have something to act on: null unsets
  // the list but leaves the text as it was. The profile name, whose key is absent, keeps its
  // default, and the unknown key causes no error.
  s.RouteTableIDs = std::vector<std::string>{"rtb-1"};
  s.DomainName = "kept.example.com";
  ASSERT_TRUE(FromJson(j, s).has_value());
  EXPECT_EQ(s.Region, "eu-west-1");
  EXPECT_EQ(s.ProfileName, "default");
  EXPECT_FALSE(s.RouteTableIDs.has_value());
  EXPECT_EQ(s.DomainName, "kept.example.com");

  // A number in quotes is not converted. The error names the key, the type found and the type
  // wanted, so a settings file edited by hand can be corrected from the message alone.
  auto bad = FromJson(base::ParseJson(R"({"idleTimeoutMinutes":"30"})").value(), s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal string into settings field \"idleTimeoutMinutes\" of type int");
}

}  // namespace
}  // namespace ferrowick::profile
