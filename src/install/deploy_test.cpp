/*
 * Checks the deployment stage's steps that need no AWS account: building template parameters,
 * choosing the gateway image, judging delegation and tunnel routes, and obtaining this machine's
 * key. The first group are pure functions, driven by tables of inputs and the exact text or map
 * they must return. The key tests work on real files instead, with HOME and TMPDIR pointed into
 * temporary directories and a fake sudo that records how it was called. In those, a key goes from
 * the recorded public key, to the private key read through sudo, to a new staged one, and each
 * test cuts that path at a different point. Messages are mostly compared whole, so rewording one
 * in the stage means changing it here too.
 */
#include "install/deploy.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "infra/template.h"
#include "profile/profiles.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/test_support.h"
#include "tunnel/keys.h"

namespace ferrowick::install {
namespace {

namespace fs = std::filesystem;
using ferrowick::testing::FakeToolLog;
using ferrowick::testing::InstallFakeTool;
using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;

// Reads the mode with lstat, so a symbolic link is reported as itself and not as its target. The
// mask keeps the sticky and set-id bits as well as the permissions, and a path that cannot be read
// gives 0, which matches none of the modes expected here.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets a value in every group of settings and compares the whole map, so a parameter that is
// missing, misspelt or added without a matching entry here fails the test.
TEST(StackParameters, EverySlotFromTheSettings) {
  profile::Settings s = profile::DefaultSettings();
  s.DomainName = "svc.example.com";
  s.HostedZoneID = "Z1";
  s.VpcID = "vpc-1";
  s.VpcCidr = "172.31.0.0/16";
  s.SubnetIDs = std::vector<std::string>{"subnet-a", "subnet-b"};
  s.GatewaySubnetIDs = std::vector<std::string>{"subnet-a"};
  s.RouteTableIDs = std::vector<std::string>{"rtb-1", "rtb-2"};
  s.AppPrincipalArn = "arn:aws:iam::1:role/Admin";
  s.AlarmEmail = "ops@example.com";
  s.IdleTimeoutMinutes = 30;
  s.AlarmOnTunnelDown = true;

  std::map<std::string, std::string> want = {
      {"ServiceDomainName", "svc.example.com"}, {"HostedZoneId", "Z1"}, {"VpcId", "vpc-1"},
      {"VpcCidr", "172.31.0.0/16"}, {"SubnetIds", "subnet-a,subnet-b"}, {"GatewaySubnetIds", "subnet-a"},
      {"RouteTableIds", "rtb-1,rtb-2"}, {"VpnCidr", "10.100.0.0/24"}, {"GatewayVpnAddress", "10.100.0.1"},
      {"ServicePort", "3000"}, {"TlsListenerPort", "443"}, {"HealthCheckPath", "/hc"},
      {"AlarmEmail", "ops@example.com"}, {"AlarmWebhook", ""}, {"AlarmOnTunnelDown", "true"},
      {"IdleTimeoutMinutes", "30"}, {"AppPrincipalArn", "arn:aws:iam::1:role/Admin"}, {"GatewayStartCapacity", ""},
      {"AllowFrom", "0.0.0.0/0,,,,"}, {"AllowFromIpv6", "::/0,,,,"}};
  // No TCP ports are set, so all ten slots carry their unused values: 0 for the published port and
  // 1 for the target port.
  for (int i = 1; i <= 10; ++i) {
    want["TcpPort" + std::to_string(i)] = "0";
    want["TcpTargetPort" + std::to_string(i)] = "1";
  }
  EXPECT_EQ(StackParameters(s), want);

  // Lists never set are sent empty, not left out.
  profile::Settings bare = profile::DefaultSettings();
  auto p = StackParameters(bare);
  EXPECT_EQ(p.at("SubnetIds"), "");
  EXPECT_EQ(p.at("AlarmOnTunnelDown"), "false");
  // With nothing configured the map still has 40 entries, 20 named ones and two for each of the
  // ten TCP slots. A key left out when its setting is empty would lower the count.
  EXPECT_EQ(p.size(), want.size());
}

// The allow-list goes out as one list a family, each padded to the
// template's five slots, so that an entry removed empties its slot.
TEST(StackParameters, AllowListByFamily) {
  struct Case {
    std::vector<std::string> allow;
    std::string v4, v6;
  };
  const Case cases[] = {
      {{}, "0.0.0.0/0,,,,", "::/0,,,,"},
      {{"198.51.100.0/24"}, "198.51.100.0/24,,,,", ",,,,"},
      {{"2001:db8::/32"}, ",,,,", "2001:db8::/32,,,,"},
      {{"2001:DB8::/32", "192.0.2.0/24", "198.51.100.0/24"}, "192.0.2.0/24,198.51.100.0/24,,,", "2001:db8::/32,,,,"},
      {{"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32", "10.0.0.4/32", "10.0.0.5/32"},
       "10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,10.0.0.4/32,10.0.0.5/32", ",,,,"},
  };
  // The mixed row shows the split: 2001:DB8::/32 goes to the IPv6 list in lower case, and the two
  // IPv4 ranges keep their order in the first two slots of theirs, followed by three empty ones.
  for (const auto& c : cases) {
    profile::Settings s = profile::DefaultSettings();
    s.AllowFrom = c.allow;
    auto p = StackParameters(s);
    SCOPED_TRACE(base::Join(c.allow, " "));
    EXPECT_EQ(p.at("AllowFrom"), c.v4);
    EXPECT_EQ(p.at("AllowFromIpv6"), c.v6);
  }
}

// A stack made before the load balancer had its own group reports none: the
// next deployment replaces its load balancer. No stack, no replacement.
TEST(ReplacesLoadBalancer, ByTheStacksOutputs) {
  // Empty outputs mean there is no stack, which must be told apart from a stack whose outputs
  // merely lack LoadBalancerSecurityGroup. Only the latter counts as a replacement.
  EXPECT_FALSE(ReplacesLoadBalancer({}));
  EXPECT_TRUE(ReplacesLoadBalancer({{"LoadBalancerDnsName", "lb-1.elb.example"}, {"TargetGroupArn", "arn:tg"}}));
  EXPECT_FALSE(ReplacesLoadBalancer({{"LoadBalancerDnsName", "lb-1.elb.example"}, {"LoadBalancerSecurityGroup", "sg-1"}}));
}

// A mapping is written local:published, while a slot holds the published port first. So "8080:80"
// becomes TcpPort 80 with TcpTargetPort 8080, and a bare "5432" stands for both sides.
TEST(StackParameters, PortsAndSlots) {
  struct Case {
    std::string servicePort, publishedPort;
    std::vector<std::string> tcp;
    std::string service, tls;
    std::vector<std::pair<std::string, std::string>> slots;  // (TcpPortN, TcpTargetPortN), N from 1
  };
  // A published port that is empty or not a number falls back to 443. In the last row "oops" is
  // dropped before slots are numbered, so "9000:9001" lands in slot 1 and leaves no gap.
  const Case cases[] = {
      {"3000", "8443", {}, "3000", "8443", {}},
      {"3000", "", {}, "3000", "443", {}},
      {"3000", "abc", {}, "3000", "443", {}},
      {"8080", "443", {"5432", "8080:80", "2222:22"}, "8080", "443", {{"5432", "5432"}, {"80", "8080"}, {"22", "2222"}}},
      // An entry that does not parse takes no slot; the next one moves up.
      {"3000", "443", {"oops", "9000:9001"}, "3000", "443", {{"9001", "9000"}}},
  };
  for (const auto& c : cases) {
    profile::Settings s = profile::DefaultSettings();
    s.ServicePort = c.servicePort;
    s.PublishedPort = c.publishedPort;
    s.TcpPorts = c.tcp;
    auto p = StackParameters(s);
    SCOPED_TRACE(c.servicePort + ":" + c.publishedPort + " tcp " + std::to_string(c.tcp.size()));
    EXPECT_EQ(p.at("ServicePort"), c.service);
    EXPECT_EQ(p.at("TlsListenerPort"), c.tls);
    for (std::size_t i = 1; i <= 10; ++i) {
      // Slots are numbered from 1 but the vector from 0, hence the i - 1. Slots past the listed
      // ones must read 0 and 1, which also catches an entry that was written to a later slot by
      // mistake.
      auto [port, target] = i <= c.slots.size() ? c.slots[i - 1] : std::make_pair(std::string("0"), std::string("1"));
      EXPECT_EQ(p.at("TcpPort" + std::to_string(i)), port) << i;
      EXPECT_EQ(p.at("TcpTargetPort" + std::to_string(i)), target) << i;
    }
  }
}

// OnUpdate is the part that can replace a running gateway, so the rows check that it names a
// different image only with newImage, and stays nullopt when the stack already holds the right
// one.
TEST(ChooseImage, CreatedOnceKeptMovedOnRequest) {
  using V = awsops::StackParameterValue;
  // The held value pairs the parameter's own value with what it resolved to. A stack of an earlier
  // version holds the public parameter's name as its value and the image in the second field,
  // which is why V{name, old} must pin ami-old on an update.
  const std::string latest = "ami-new", old = "ami-old", name = infra::kGatewayImageParameter;
  struct Case {
    const char* what;
    std::optional<V> held;
    bool newImage;
    std::optional<std::string> onUpdate;  // nullopt: the stack keeps its own
    std::string said;                     // a line the user is told; empty: none
  } cases[] = {
      {"no stack: only the create's", std::nullopt, false, std::nullopt, ""},
      {"a newer release is named, not taken", V{old, ""}, false, std::nullopt,
       "A newer Amazon Linux image, ami-new, is out; the gateway keeps ami-old. Install with --new-image"},
      {"the latest kept: nothing to say", V{latest, ""}, false, std::nullopt, ""},
      {"an earlier version's looked-up image: the one it runs", V{name, old}, false, old,
       "The gateway's image, ami-old, is kept from now on"},
      {"--new-image moves it", V{old, ""}, true, latest, "The gateway runs ami-new now, the latest Amazon Linux image (it ran ami-old)"},
      {"--new-image from an earlier version's stack", V{name, old}, true, latest, "The gateway runs ami-new now"},
      {"--new-image on the latest changes nothing", V{latest, ""}, true, std::nullopt,
       "The gateway already runs the latest Amazon Linux image, ami-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageChoice got = ChooseImage(latest, c.held, c.newImage);
    EXPECT_EQ(got.OnCreate, latest) << "a create (a rolled-back one's again too) takes the latest";
    EXPECT_EQ(got.OnUpdate, c.onUpdate);
    // The expected text is a fragment found anywhere in the joined lines, so the rest of a message
    // may change freely. An empty expectation is strict: nothing may be said.
    std::string lines = base::Join(got.Lines, "\n");
    if (c.said.empty())
      EXPECT_EQ(lines, "");
    else
      EXPECT_NE(lines.find(c.said), std::string::npos) << lines;
  }
}

// Outputs are picked by name as well as by shape. GatewayPublicIp holds "1:2=3", which would parse
// as a mapping, and must still be left out because it is not a TcpTarget output.
TEST(TcpTargetGroups, FromTheOutputs) {
  std::map<std::string, std::string> outputs = {
      {"TcpTarget1", "5432:5432=arn:tg/a"},
      {"TcpTarget2", "8080:80=arn:tg/b=x"},  // cut at the first "="
      {"TcpTarget3", "=arn:tg/c"},           // no mapping
      {"TcpTarget4", "2222:22="},            // no group
      {"TcpTarget5", "2222:22"},             // no "=" at all
      {"TargetGroupArn", "arn:tg/main"},
      {"GatewayPublicIp", "1:2=3"},
  };
  EXPECT_EQ(TcpTargetGroups(outputs),
            (std::map<std::string, std::string>{{"5432:5432", "arn:tg/a"}, {"8080:80", "arn:tg/b=x"}}));
}

// Runs one zone with four name servers against each kind of DNS answer. A single foreign server is
// enough to refuse, even beside two correct ones, while a subset of the right servers only draws a
// warning.
TEST(DelegationProblems, TheDnsAgainstTheZonesNameServers) {
  using Kind = sys::NameServerAnswer::Kind;
  const awsops::HostedZone zone{"dev.example.com",
                                {"ns-1.awsdns-00.com", "ns-513.awsdns-01.net", "ns-1025.awsdns-02.org",
                                 "ns-1537.awsdns-03.co.uk"}};
  // The zone's servers appear in messages in the zone's own order, one to a line, because the user
  // has to copy them to the registrar.
  const std::string servers =
      "\n  ns-1.awsdns-00.com\n  ns-513.awsdns-01.net\n  ns-1025.awsdns-02.org\n  ns-1537.awsdns-03.co.uk";
  struct Case {
    const char* name;
    sys::NameServerAnswer seen;
    std::string refusal;                // the whole error; empty: goes on
    std::vector<std::string> warnings;  // when it goes on
  };
  // Shared by all refusals: whatever the DNS answered, the user gets the same consequence, the
  // same remedy and the same way round it.
  const std::string refusalTail =
      ". The certificate for svc.dev.example.com cannot be validated until it is, and the deployment would wait on "
      "it. Set these name servers at the domain's registrar (for a subdomain, in an NS record for dev.example.com in "
      "its parent zone), then run the installer again once the DNS shows them:" +
      servers + "\nWhere this machine's DNS shows an inside view of the domain, --skip-delegation-check deploys anyway.";
  // Names the DNS gave are sorted as text in a message, so its order does not depend on the
  // resolver: ns-1031 comes before ns-519 and ns-7. Repeats count once, as in the row where five
  // answers cover four servers and nothing is warned about.
  const std::vector<Case> cases = {
      {"the same, in another order, case and with dots",
       {Kind::kFound, {"NS-1537.AWSDNS-03.CO.UK.", "ns-1.awsdns-00.com.", "ns-1025.awsdns-02.org", "Ns-513.awsdns-01.net"}},
       "",
       {}},
      {"each named twice", {Kind::kFound, {"ns-1.awsdns-00.com", "ns-513.awsdns-01.net", "ns-1025.awsdns-02.org",
                                           "ns-1537.awsdns-03.co.uk", "ns-1.awsdns-00.com."}}, "", {}},
      {"only some of them",
       {Kind::kFound, {"ns-513.awsdns-01.net", "ns-1.awsdns-00.com"}},
       "",
       {"dev.example.com is delegated to only 2 of the hosted zone's 4 name servers; add the others at the domain's "
        "registrar:\n  ns-1025.awsdns-02.org\n  ns-1537.awsdns-03.co.uk"}},
      {"another host's",
       {Kind::kFound, {"ns2.registrar.example", "ns1.registrar.example"}},
       "dev.example.com is not delegated to the hosted zone Z123: the DNS names ns1.registrar.example, "
       "ns2.registrar.example as its name servers" + refusalTail,
       {}},
      {"a zone made again: the old zone's",
       {Kind::kFound, {"ns-7.awsdns-00.com", "ns-519.awsdns-01.net", "ns-1031.awsdns-02.org", "ns-1543.awsdns-03.co.uk"}},
       "dev.example.com is not delegated to the hosted zone Z123: the DNS names ns-1031.awsdns-02.org, "
       "ns-1543.awsdns-03.co.uk, ns-519.awsdns-01.net, ns-7.awsdns-00.com as its name servers" + refusalTail,
       {}},
      {"some of them and one elsewhere",
       {Kind::kFound, {"ns-1.awsdns-00.com", "ns-513.awsdns-01.net", "ns1.registrar.example"}},
       "dev.example.com is not delegated to the hosted zone Z123: the DNS names ns-1.awsdns-00.com, "
       "ns-513.awsdns-01.net, ns1.registrar.example as its name servers" + refusalTail,
       {}},
      {"no such domain",
       {Kind::kNoSuchName, {}},
       "dev.example.com is not delegated to the hosted zone Z123: the DNS names no name servers for dev.example.com "
       "(it knows no such domain)" + refusalTail,
       {}},
      {"a subdomain its parent does not delegate",
       {Kind::kNoRecords, {}},
       "dev.example.com is not delegated to the hosted zone Z123: the DNS names no name servers for dev.example.com "
       "(it has no NS records of its own)" + refusalTail,
       {}},
      {"no answer from the resolver",
       {Kind::kNoAnswer, {}, "the resolver failed or did not answer in time"},
       "",
       {"Could not check that dev.example.com is delegated to the hosted zone Z123: the resolver failed or did not "
        "answer in time. If the deployment then waits on its certificate, set these name servers at the domain's "
        "registrar:" + servers}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DelegationProblems(zone, "Z123", "svc.dev.example.com", c.seen);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.warnings);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.refusal);
    }
  }
  // A zone that lists no name servers cannot be checked: a warning, not a refusal.
  auto bare = DelegationProblems(awsops::HostedZone{"example.com", {}}, "Z9", "example.com", {Kind::kNoSuchName, {}});
  // The answer passed here, kNoSuchName, is refused in the table above. Getting a warning instead
  // shows that the zone's empty list is considered before the DNS answer.
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, std::vector<std::string>{
                       "The hosted zone Z9 lists no name servers, so its delegation cannot be checked."});
}

TEST(TunnelRouteProblems, WhoseRouteIsWhose) {
  using awsops::RouteInto;
  profile::Settings s = profile::DefaultSettings();
  s.StackName = "mine";
  struct Case {
    const char* name;
    // Fields in order: route table, destination, target, instance behind the target (empty for a
    // peering connection), whether that instance is gone, its stack tag and its Auto Scaling
    // group, which most rows leave out.
    RouteInto route;
    bool stackHasSubnet;
    std::string want;  // empty: the route is this deployment's
  };
  // The gateway group of this deployment's stack.
  const std::string ownGroup = "mine-GatewayGroup-1";
  const Case cases[] = {
      {"this stack's gateway", {"rtb-1", "10.100.0.0/24", "i-1", "i-1", false, "mine"}, false, ""},
      {"this stack's gateway, its former subnet", {"rtb-1", "10.100.0.0/16", "i-1", "i-1", false, "mine"}, false, ""},
      {"this stack's gateway, known by its group", {"rtb-1", "10.100.0.0/24", "i-1", "i-1", false, "", ownGroup}, false,
       ""},
      {"another group's instance", {"rtb-1", "10.100.0.0/24", "i-5", "i-5", false, "", "theirs-GatewayGroup-2"}, true,
       "route table rtb-1 sends 10.100.0.0/24 to i-5 of the Auto Scaling group theirs-GatewayGroup-2"},
      {"another deployment's gateway", {"rtb-1", "10.100.0.0/24", "i-2", "i-2", false, "theirs"}, true,
       "route table rtb-1 sends 10.100.0.0/24 to the gateway of theirs, another deployment (i-2)"},
      {"an instance of no stack", {"rtb-2", "10.100.0.0/24", "i-3", "i-3", false, ""}, true,
       "route table rtb-2 sends 10.100.0.0/24 to i-3"},
      {"a peering connection into part of it", {"rtb-1", "10.100.0.128/25", "pcx-1", "", false, ""}, true,
       "route table rtb-1 sends 10.100.0.128/25 to pcx-1"},
      {"a route to nothing", {"rtb-1", "10.100.0.0/25", "", "", false, ""}, true,
       "route table rtb-1 sends 10.100.0.0/25 to nothing"},
      // An idle-stopped gateway's route outlives its instance's listing.
      {"gone, while this stack declares the subnet", {"rtb-1", "10.100.0.0/24", "i-4", "i-4", true, ""}, true, ""},
      {"gone, with no such stack", {"rtb-1", "10.100.0.0/24", "i-4", "i-4", true, ""}, false,
       "route table rtb-1 sends 10.100.0.0/24 to i-4, an instance that no longer exists (a deployment stopped while "
       "idle, or one removed without its routes)"},
      {"gone, into another range", {"rtb-1", "10.100.0.0/23", "i-4", "i-4", true, ""}, true,
       "route table rtb-1 sends 10.100.0.0/23 to i-4, an instance that no longer exists (a deployment stopped while "
       "idle, or one removed without its routes)"},
  };
  for (const Case& c : cases) {
    auto got = TunnelRouteProblems({c.route}, s, ownGroup, c.stackHasSubnet);
    EXPECT_EQ(got, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want}) << c.name;
  }
  // Every route that is not this deployment's is named, in order.
  auto both = TunnelRouteProblems({cases[4].route, cases[0].route, cases[5].route}, s, ownGroup, false);
  // The rows are picked by position: 4 is another deployment's gateway, 0 this stack's own, 5 an
  // instance of no stack. A row inserted above them shifts these numbers. The own route drops out
  // and the other two keep their order.
  EXPECT_EQ(both, (std::vector<std::string>{cases[4].want, cases[5].want}));
  // Without a known group, a group tag alone proves nothing.
  EXPECT_EQ(TunnelRouteProblems({cases[2].route}, s, "", false),
            std::vector<std::string>{"route table rtb-1 sends 10.100.0.0/24 to i-1 of the Auto Scaling group " + ownGroup});
}

// Points TMPDIR at a fresh directory, so staging for profile p1 happens entirely inside it. The
// members are public because the table's lambdas reach them through a StagingDir reference, which
// protected access would not allow from the class TEST_F derives.
class StagingDir : public ::testing::Test {
 public:
  std::string Parent() const { return tmp_.Join("ferrowick-staging"); }
  std::string Dir() const { return Parent() + "/p1"; }
  // Must stay declared before env_, whose initializer takes its path.
  TempDir tmp_;
  ScopedEnv env_{"TMPDIR", tmp_.Path().c_str()};
};

TEST_F(StagingDir, MadePrivateAndReplacesAnEarlierKey) {
  auto path = StageKey("p1", "first");
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, Dir() + "/client.key");
  EXPECT_EQ(modeOf(Parent()), 0700u);
  EXPECT_EQ(modeOf(Dir()), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(ReadFile(*path), "first\n");

  // An earlier key with a wider mode, or a link where the key goes, is
  // replaced by a fresh file; the link's target is not written through.
  ::chmod(path->c_str(), 0644);
  // Truncating the old file in place would have kept its 0644 mode, so 0600 here shows that the
  // key went into a newly made file or had its mode set again.
  ASSERT_TRUE(StageKey("p1", "second").has_value());
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(ReadFile(*path), "second\n");

  // The target has content of its own and sits outside the staging directory, so writing through
  // the link would show up in it. The staged key is removed next because a link cannot be made
  // over an existing file.
  WriteFile(tmp_.Join("elsewhere"), "untouched", 0644);
  fs::remove(*path);
  fs::create_symlink(tmp_.Join("elsewhere"), *path);
  ASSERT_TRUE(StageKey("p1", "third").has_value());
  EXPECT_EQ(ReadFile(tmp_.Join("elsewhere")), "untouched");
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(ReadFile(*path), "third\n");
}

// Each arrangement spoils one directory and leaves the other as staging requires it, so the
// refusal has to name the right one and give the right reason.
TEST_F(StagingDir, RefusesWhatAnotherUserCouldReach) {
  struct Case {
    std::string name;
    std::function<void(const StagingDir&)> arrange;
    std::string where, why;
  };
  const Case cases[] = {
      {"parent is a link", [](const StagingDir& t) {
         // The link points at a real directory, so a check that followed links would find nothing
         // wrong with its type.
         fs::create_directories(t.tmp_.Join("theirs"));
         fs::create_directory_symlink(t.tmp_.Join("theirs"), t.Parent());
       }, "parent", "it is a symbolic link"},
      {"profile directory is a link", [](const StagingDir& t) {
         // The parent is made separately with mode 0700, so that its own check passes and the
         // profile directory is the one refused.
         fs::create_directories(t.tmp_.Join("theirs"));
         ::mkdir(t.Parent().c_str(), 0700);
         fs::create_directory_symlink(t.tmp_.Join("theirs"), t.Dir());
       }, "dir", "it is a symbolic link"},
      {"parent open to others", [](const StagingDir& t) {
         ::mkdir(t.Parent().c_str(), 0700);
         ::chmod(t.Parent().c_str(), 01777);
       }, "parent", "its mode is 1777, not 0700"},
      {"profile directory readable", [](const StagingDir& t) {
         ::mkdir(t.Parent().c_str(), 0700);
         ::mkdir(t.Dir().c_str(), 0700);
         ::chmod(t.Dir().c_str(), 0750);
       }, "dir", "its mode is 0750, not 0700"},
      {"profile directory is a file", [](const StagingDir& t) {
         ::mkdir(t.Parent().c_str(), 0700);
         // An ordinary file where the directory belongs. Mode 0600 is not 0700 either, so the
         // message also shows that the type is checked before the mode.
         WriteFile(t.Dir(), "", 0600);
       }, "dir", "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, so the directory the links lead to is cleared on
    // its own. Otherwise a file left by one case could be blamed on the next.
    fs::remove_all(Parent());
    fs::remove_all(tmp_.Join("theirs"));
    c.arrange(*this);
    auto staged = StageKey("p1", "SECRETKEY");
    ASSERT_FALSE(staged.has_value());
    std::string where = c.where == "parent" ? Parent() : Dir();
    EXPECT_EQ(staged.error().Text(), "Refusing to stage the client key in " + where + ": " + c.why +
                                         ".\n  Remove it, or set TMPDIR to a directory of your own, and run the installer again.");
    // The two paths are where the key would land if a link were followed: theirs/client.key
    // through a linked profile directory, theirs/p1/client.key through a linked parent.
    EXPECT_FALSE(fs::exists(tmp_.Join("theirs/client.key")));
    EXPECT_FALSE(fs::exists(tmp_.Join("theirs/p1/client.key")));
  }
}

TEST_F(StagingDir, RefusesADirectoryOfAnotherUser) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "giving a directory away needs root";
  ::mkdir(Parent().c_str(), 0700);
  ::mkdir(Dir().c_str(), 0700);
  // The directory was made with mode 0700 and chown leaves those permission bits as they are, so
  // ownership is the one thing left to object to. The parent still belongs to the user running the
  // test.
  ASSERT_EQ(::chown(Dir().c_str(), 65534, 65534), 0);
  auto staged = StageKey("p1", "SECRETKEY");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().Text(), "Refusing to stage the client key in " + Dir() +
                                       ": it belongs to another user (uid 65534).\n  Remove it, or set TMPDIR to a "
                                       "directory of your own, and run the installer again.");
  EXPECT_FALSE(fs::exists(Dir() + "/client.key"));
}

TEST_F(StagingDir, ACreationFailureNamesTheDirectory) {
  // Overrides the fixture's TMPDIR with a path that does not exist. Staging makes its own two
  // directories but not the ones above them, so the first mkdir fails and the error names the
  // parent, not the profile directory.
  ScopedEnv missing("TMPDIR", tmp_.Join("no/such").c_str());
  auto staged = StageKey("p1", "k");
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().Text(), "Could not create " + tmp_.Join("no/such/ferrowick-staging") + ": mkdir " +
                                       tmp_.Join("no/such/ferrowick-staging") + ": no such file or directory");
}

// A console over files, a HOME of its own for the profile store, a private
// TMPDIR, and a recording sudo standing in for the real one.
class KeyStage : public ::testing::Test {
 public:
  // The interface name decides which private key is read, /etc/wireguard/wg7.key, and the profile
  // name decides where the public key is recorded and the new one staged.
  void SetUp() override {
    env_.Sys.Console = console_.Console();
    env_.Sys.Platform = &platform_;
    s_ = profile::DefaultSettings();
    s_.ProfileName = "work";
    s_.InterfaceName = "wg7";
  }
  // sudo that fails with -n and, without it, prints `key` (or fails when empty).
  void Sudo(const std::string& quiet, const std::string& asking) {
    // An empty key turns that branch of the script into a failing command. The key is placed in
    // single quotes in the script, which suits base64 text but would break on a value holding a
    // quote.
    auto answer = [](const std::string& key) { return key.empty() ? std::string("exit 1") : "printf '%s\\n' '" + key + "'"; };
    InstallFakeTool(tools_.Path(), "/usr/bin/sudo",
                    "if [ \"$1\" = -n ]; then " + answer(quiet) + "; else " + answer(asking) + "; fi");
  }
  // The calls come back as one flat list of words, so two calls in a row read as sudo, -n, cat,
  // PATH, sudo, cat, PATH.
  std::vector<std::string> SudoCalls() { return FakeToolLog(tools_.Path()); }
  // The stage's key, or "error: " and the message it stopped with.
  std::string Key(bool interactive) {
    // Passes the fixture's own settings, which the call may change. StagedKeyPath therefore
    // carries over between calls within one test.
    auto key = EnsureClientKey(s_, interactive, env_);
    return key ? *key : "error: " + key.error().Text();
  }
  std::string Out() { return console_.Out(); }
  std::string Err() { return console_.Err(); }
  void Reset() { console_.Reset(); }
  std::string Recorded() { return fs::exists(profile::PublicKeyPath("work")) ? ReadFile(profile::PublicKeyPath("work")) : "(none)"; }

  // The directories come first because the environment overrides and the platform below take their
  // paths when they are constructed.
  TempDir home_, tmp_, tools_;
  // XDG_DATA_HOME is overridden as well, since by the XDG convention it takes precedence over the
  // default location under HOME.
  ScopedEnv h_{"HOME", home_.Path().c_str()}, x_{"XDG_DATA_HOME", nullptr}, t_{"TMPDIR", tmp_.Path().c_str()};
  platform::LinuxPlatform platform_{tools_.Path()};
  ferrowick::testing::ConsoleCapture console_;
  StageEnv env_;
  profile::Settings s_;
};

// Output is compared whole, so these hold the blank line, marks and spacing exactly. A hex escape
// runs on through any hex digits after it; the space behind each mark is what ends it.
const std::string kStep = "\n\xE2\x96\xB8 WireGuard client key for work\n";
const std::string kDone = "  \xE2\x9C\x93 ";

// Both forms of sudo would fail here, and the empty call log shows that neither was tried. The
// spaces and line breaks around the recorded key are trimmed before it is returned.
TEST_F(KeyStage, TheRecordedKeyIsReusedWithoutReadingThePrivateOne) {
  Sudo("", "");
  fs::create_directories(profile::ProfileDir("work"));
  WriteFile(profile::PublicKeyPath("work"), "  PUBKEY=\n\n");
  EXPECT_EQ(Key(true), "PUBKEY=");
  EXPECT_EQ(Out(), kStep + kDone + "Reusing the recorded public key\n");
  EXPECT_TRUE(SudoCalls().empty());
  EXPECT_EQ(s_.StagedKeyPath, "");
}

// Even an interactive run tries sudo -n first and asks for a password only when that fails, so its
// log holds two calls. A run that may not ask stops after one.
TEST_F(KeyStage, TheExistingPrivateKeyIsReadThroughSudo) {
  std::string priv = tunnel::GenerateKey().value(), pub = tunnel::PublicKey(priv).value();
  struct Case {
    bool interactive;
    std::string quiet, asking;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, priv, "", {"sudo", "-n", "cat", "/etc/wireguard/wg7.key"}},
      {true, "", priv, {"sudo", "-n", "cat", "/etc/wireguard/wg7.key", "sudo", "cat", "/etc/wireguard/wg7.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interactive);
    fs::remove_all(tools_.Path());
    // The first case records the public key. Left in place, it would be reused by the second, and
    // sudo would never be called.
    fs::remove_all(profile::ProfileDir("work"));
    Reset();
    Sudo(c.quiet, c.asking);
    EXPECT_EQ(Key(c.interactive), pub);
    EXPECT_EQ(SudoCalls(), c.calls);
    EXPECT_EQ(Out(), kStep + kDone + "Reusing the existing key\n");
    EXPECT_EQ(Recorded(), pub + "\n");
    EXPECT_EQ(modeOf(profile::PublicKeyPath("work")), 0644u);
    EXPECT_EQ(modeOf(profile::ProfileDir("work")), 0755u);
    EXPECT_EQ(s_.StagedKeyPath, "");
    // The private key already sits where the tunnel reads it, so nothing is staged for the root
    // stage.
    EXPECT_FALSE(fs::exists(tmp_.Join("ferrowick-staging")));
  }
}

TEST_F(KeyStage, ANewKeyIsStagedWhenNoneCanBeRead) {
  // A blank recorded key records nothing; without a password-less sudo a
  // run that may not ask generates a key instead of prompting.
  Sudo("", "");
  fs::create_directories(profile::ProfileDir("work"));
  WriteFile(profile::PublicKeyPath("work"), " \n");
  // Not interactive, so the failed sudo -n is the only attempt before a key is generated.
  std::string pub = Key(false);
  EXPECT_EQ(SudoCalls(), (std::vector<std::string>{"sudo", "-n", "cat", "/etc/wireguard/wg7.key"}));
  EXPECT_EQ(s_.StagedKeyPath, tmp_.Join("ferrowick-staging/work/client.key"));
  std::string staged = ReadFile(s_.StagedKeyPath);
  ASSERT_EQ(staged.back(), '\n');
  // Deriving the public key again from the staged private one, without its newline, shows that the
  // two halves belong together. A mismatch would register a peer this machine cannot act as.
  EXPECT_EQ(tunnel::PublicKey(staged.substr(0, staged.size() - 1)).value(), pub);
  EXPECT_EQ(modeOf(s_.StagedKeyPath), 0600u);
  EXPECT_EQ(Recorded(), pub + "\n");
  EXPECT_EQ(Out(), kStep + kDone + "Key generated\n");
  EXPECT_EQ(Out().find(staged.substr(0, 10)), std::string::npos) << "the private key is never shown";
}

// Expected errors are prefixes, so the remedy that follows them is free to change. The lambdas
// take the fixture by plain reference because Sudo is not const.
TEST_F(KeyStage, Failures) {
  struct Case {
    std::string name;
    std::function<void(KeyStage&)> arrange;
    std::string err;
  };
  // In the first row sudo succeeds but prints something that is not a key. That must stop the
  // stage instead of leading to a new key, which would otherwise take the place of a file the user
  // may want to look at.
  const Case cases[] = {
      {"garbage in the key file", [](KeyStage& t) { t.Sudo("not a key", ""); },
       "/etc/wireguard/wg7.key does not hold a WireGuard key: a WireGuard key is base64"},
      {"a staging directory open to others", [](KeyStage& t) {
         // Sudo has to fail here so that a new key is generated and staging is reached at all. The
         // chmod after mkdir is needed because the umask may take bits away from the mode mkdir is
         // given.
         t.Sudo("", "");
         ::mkdir(t.tmp_.Join("ferrowick-staging").c_str(), 0777);
         ::chmod(t.tmp_.Join("ferrowick-staging").c_str(), 0777);
       }, "Refusing to stage the client key in " + tmp_.Join("ferrowick-staging") + ": its mode is 0777, not 0700."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tools_.Path());
    fs::remove_all(tmp_.Join("ferrowick-staging"));
    Reset();
    c.arrange(*this);
    std::string key = Key(false);
    EXPECT_TRUE(key.starts_with("error: " + c.err)) << key;
    EXPECT_EQ(Err(), "") << "the command reports the failure";
    // Recording comes after staging for a reason: a recorded public key is reused without looking
    // at the private one, so one recorded after a failed staging would leave later runs with a key
    // nobody holds.
    EXPECT_FALSE(fs::exists(profile::PublicKeyPath("work"))) << "nothing recorded";
    EXPECT_FALSE(fs::exists(tmp_.Join("ferrowick-staging/work/client.key")));
  }
}

TEST_F(KeyStage, AnEmptyPublicKeyIsNotRecorded) {
  auto recorded = recordPublicKey("work", "");
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().Text(), "`wg pubkey` produced nothing.");
  EXPECT_FALSE(fs::exists(profile::PublicKeyPath("work")));
}

TEST_F(KeyStage, FindEngine) {
  // The engine is looked for beside this program first.
  env_.SelfPath = tools_.Join("bin/ferrowick");
  // PATH is narrowed to the same directory, which does not exist yet, so an engine installed on
  // the machine running the test cannot be found.
  ScopedEnv path("PATH", tools_.Join("bin").c_str());
  auto missing = FindEngine(env_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "wireguard-go is missing. A packaged install ships it; in a checkout, run `make wireguard`");
  // The heading is printed before the search, while the failure itself is returned and not
  // printed, here or on the error stream.
  EXPECT_EQ(Out(), "\n\xE2\x96\xB8 Checking prerequisites\n");
  EXPECT_EQ(Err(), "");

  fs::create_directories(tools_.Join("bin"));
  WriteFile(tools_.Join("bin/wireguard-go"), "#!/bin/sh\n", 0755);
  auto found = FindEngine(env_);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, tools_.Join("bin/wireguard-go"));
  // The console is not reset between the two searches, so the heading of the failed one is still
  // there and appears twice.
  EXPECT_EQ(Out(), "\n\xE2\x96\xB8 Checking prerequisites\n\n\xE2\x96\xB8 Checking prerequisites\n" + kDone +
                       "wireguard-go at " + tools_.Join("bin/wireguard-go") + "\n");
}

}  // namespace
}  // namespace ferrowick::install
