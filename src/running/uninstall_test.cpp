// Uninstall against a store and machine root of the test's own, a recording
// of every command and AWS call, and a console over files.
#include "running/uninstall.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "aws/credentials.h"
#include "awsops/appidentity.h"
#include "base/text.h"
#include "profile/profiles.h"
#include "support/console_capture.h"
#include "support/env.h"
#include "support/outcome.h"
#include "support/test_support.h"
#include "sys/secrets.h"

namespace ferrowick::running {
namespace {

using ferrowick::testing::ConsoleCapture;
using ferrowick::testing::Ok;
using ferrowick::testing::ReadFile;
using ferrowick::testing::ScopedEnv;
using ferrowick::testing::TempDir;
using ferrowick::testing::WriteFile;
namespace fs = std::filesystem;

const std::string kHelper = "/usr/local/libexec/ferrowick/quenby.ferrowick.helper";

class MemoryStore : public base::SecretStore {
 public:
  base::Outcome Store(const std::string& a, const std::string& s) override { m[a] = s; return {}; }
  std::optional<std::string> Load(const std::string& a) override {
    return m.count(a) ? std::optional<std::string>(m[a]) : std::nullopt;
  }
  base::Outcome Forget(const std::string& a) override { m.erase(a); return {}; }
  std::string Where() const override { return "the test's memory"; }
  std::map<std::string, std::string> m;
};

base::Outcome fails(const std::string& why) { return base::Err(base::Error(why)); }

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest()
      : data_("XDG_DATA_HOME", home_.Join("data").c_str()),
        config_("XDG_CONFIG_HOME", home_.Join("config").c_str()),
        homeEnv_("HOME", home_.Path().c_str()),
        env_(ctx_) {
    env_.Stage.Sys.Console = console_.Console();
    env_.Stage.Sys.Platform = &platform_;
    env_.Stage.Secrets = &secrets_;
    env_.Root.Root = root_.Path();
    env_.Root.Sys.Platform = &platform_;
    env_.Root.Sys.Console = console_.Console();
    env_.Connect = [this](const std::string& profile, const std::string& region) -> base::Result<UninstallCloud> {
      calls_.push_back("connect " + profile + " " + region);
      if (!connectOK_) return base::Err(base::Error("no credentials in profile"));
      return cloud();
    };
    env_.Stage.Sys.RunInteractive = [this](const std::string& prog, const std::vector<std::string>& args) {
      acts_.push_back(prog + " " + base::Join(args, " "));
      return sudoCode_;
    };
    env_.Stage.Sys.Run = [this](const std::string& prog, const std::vector<std::string>& args) {
      acts_.push_back(prog + " " + base::Join(args, " "));
      return sys::RunResult{0, ""};
    };
    env_.ValidateSudoers = [](const std::string&) { return base::Outcome(); };
    env_.WriteAsRoot = [this](const std::string& content, const std::string& dest, const std::string& mode) {
      acts_.push_back("write " + dest + " " + mode);
      WriteFile(dest, content);
      return base::Outcome();
    };
    env_.RemoveSupervisor = [this](install::RootMode) { acts_.push_back("remove supervisor"); };
    env_.InstallSupervisor = [this](install::RootMode, const std::string& store, const std::string& user) {
      acts_.push_back("install supervisor " + store + " " + user);
      return base::Outcome();
    };
    env_.CurrentUser = [] { return std::string("alice"); };
    env_.IsRoot = [] { return false; };
    fs::create_directories(root_.Join("etc/sudoers.d"));
    fs::create_directories(root_.Join("opt/ferrowick"));
    WriteFile(root_.Join("opt/ferrowick/Ferrowick"), "app");
    WriteFile(root_.Join("etc/sudoers.d/ferrowick"), "old rule");
    fs::create_directories(home_.Join("config/autostart"));
    WriteFile(home_.Join("config/autostart/ferrowick.desktop"), "[Desktop Entry]\n");
  }

  UninstallCloud cloud() {
    UninstallCloud u;
    u.RemovePeer = [this](const std::string& p, const std::string& a) -> base::Result<bool> {
      calls_.push_back("remove peer " + p + " " + a);
      if (!removePeer_) return base::Err(removePeer_.error());
      return peerListed_;
    };
    u.StackOutputs = [this](const std::string& stack) -> base::Result<std::map<std::string, std::string>> {
      calls_.push_back("outputs " + stack);
      if (stackMissing_)
        return base::Err(base::Error::WithAwsCode("Stack with id " + stack + " does not exist", "ValidationError"));
      if (!outputsOK_) return base::Err(base::Error("stack gone"));
      return outputs_;
    };
    u.DeregisterTarget = [this](const std::string& tg, const std::string& id, int port) {
      calls_.push_back(base::Sprintf("deregister %s %s %d", tg, id, port));
      return base::Outcome();
    };
    u.DeleteAlias = [this](const std::string& z, const std::string& h, const std::string& d, const std::string& dz) {
      calls_.push_back("delete alias " + z + " " + h + " " + d + " " + dz);
      return base::Outcome();
    };
    u.DeleteStack = [this](const std::string& stack) { calls_.push_back("delete stack " + stack); return deleteStack_; };
    u.DeleteParametersByPath = [this](const std::string& path) { calls_.push_back("delete parameters " + path); return base::Outcome(); };
    u.StackParameter = [this](const std::string& stack, const std::string& key) -> base::Result<std::optional<std::string>> {
      calls_.push_back("parameter " + stack + " " + key);
      if (stackMissing_)
        return base::Err(base::Error::WithAwsCode("Stack with id " + stack + " does not exist", "ValidationError"));
      if (auto v = stackParameters_.find(key); v != stackParameters_.end()) return std::optional<std::string>(v->second);
      return std::optional<std::string>();
    };
    u.DeleteTunnelRoutes = [this](const std::vector<std::string>& t, const std::string& cidr) -> base::Result<std::vector<std::string>> {
      calls_.push_back("delete routes " + base::Join(t, ",") + " " + cidr);
      return t;
    };
    u.DeleteAppAccessKey = [this](const std::string& id) { calls_.push_back("delete key " + id); return base::Outcome(); };
    return u;
  }

  void Profile(const std::string& name, const std::string& iface, bool supervise, bool withSettings = true) {
    std::string dir = home_.Join("data/ferrowick/profiles/" + name);
    fs::create_directories(dir);
    profile::Settings s;
    s.ProfileName = name;
    s.InterfaceName = iface;
    s.ClientAddress = iface == "wg0" ? "10.100.0.2" : "10.101.0.2";
    s.Supervise = supervise;
    s.StackName = "stack-" + name;
    s.AccountID = "123456789012";
    s.ServicePort = "3000";
    s.TcpPorts = {"5432", "3001:8080"};
    s.HostedZoneID = "Z1";
    s.DomainName = "svc.example.com";
    s.LoadBalancerDNSName = "nlb.aws";
    s.LoadBalancerZoneID = "ZLB";
    if (withSettings) {
      ASSERT_TRUE(profile::Write(s, dir + "/settings.json"));
    }
    // The helper path here is the user's to write: uninstall never runs it.
    WriteFile(dir + "/config.json", "{\"interfaceName\":\"" + iface + "\",\"clientAddress\":\"" + s.ClientAddress +
                                        "\",\"servicePort\":\"3000\",\"helperPath\":\"/home/alice/evil\",\"supervised\":" +
                                        (supervise ? "true" : "false") + "}");
  }
  bool Has(const std::vector<std::string>& v, const std::string& line) {
    return std::find(v.begin(), v.end(), line) != v.end();
  }

  TempDir home_, root_;
  ScopedEnv data_, config_, homeEnv_;
  base::Context ctx_;
  ConsoleCapture console_;
  platform::LinuxPlatform platform_{"/fake"};
  MemoryStore secrets_;
  UninstallEnv env_;
  std::vector<std::string> acts_, calls_;
  bool connectOK_ = true, outputsOK_ = true, peerListed_ = true, stackMissing_ = false;
  std::map<std::string, std::string> stackParameters_ = {{"RouteTableIds", "rtb-1,rtb-2"},
                                                         {"VpnCidr", "10.100.0.0/24"},
                                                         {"HostedZoneId", "Z7"},
                                                         {"ServiceDomainName", "named.example.com"}};
  int sudoCode_ = 0;  // what every sudo run exits with
  base::Outcome removePeer_, deleteStack_;
  std::map<std::string, std::string> outputs_ = {
      {"TargetGroupArn", "tg-main"}, {"TcpTarget5432", "5432:5432=tg-pg"}, {"TcpTarget3001", "3001:8080=tg-web"},
      {"LoadBalancerDnsName", "nlb-named.aws"}, {"LoadBalancerHostedZoneId", "ZLB7"}};
};

TEST_F(UninstallTest, OneOfTwoProfilesKeepsTheAppAndRewritesTheRule) {
  Profile("default", "wg0", false);
  Profile("work", "wg1", true);
  UninstallOptions o;
  o.AWSProfile = "dev";
  o.Region = "eu-west-1";
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));

  std::vector<std::string> acts = {
      "remove supervisor",
      "/fake/usr/bin/sudo " + kHelper + " tunnel down wg0",
      "write " + root_.Join("etc/sudoers.d/ferrowick") + " 0440",
      "install supervisor " + home_.Join("data/ferrowick/profiles") + " alice",
  };
  EXPECT_EQ(acts_, acts);
  std::string rule = ReadFile(root_.Join("etc/sudoers.d/ferrowick"));
  EXPECT_NE(rule.find("tunnel up wg1"), std::string::npos) << rule;
  EXPECT_EQ(rule.find("wg0"), std::string::npos) << rule;
  // Withdrawn by address from the peer list, the service's group and each extra port's.
  auto sorted = calls_;
  std::sort(sorted.begin() + 3, sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{
                        "connect dev eu-west-1",
                        "remove peer /stack-default/wireguard/peers 10.100.0.2",
                        "outputs stack-default",
                        "deregister tg-main 10.100.0.2 3000",
                        "deregister tg-pg 10.100.0.2 5432",
                        "deregister tg-web 10.100.0.2 3001",
                    }));
  EXPECT_TRUE(fs::exists(root_.Join("opt/ferrowick/Ferrowick")));
  EXPECT_TRUE(fs::exists(home_.Join("config/autostart/ferrowick.desktop")));
  EXPECT_FALSE(fs::exists(home_.Join("data/ferrowick/profiles/default")));
  EXPECT_TRUE(fs::exists(home_.Join("data/ferrowick/profiles/work/settings.json")));
  std::string out = console_.Out();
  for (const char* line : {"Tunnel wg0 down", "Removed from the gateway's peer list", "Deregistered from the load balancer\n",
                           "Deregistered from the load balancer on TCP 5432:5432\n",
                           "Deregistered from the load balancer on TCP 3001:8080\n",
                           "Keeping the app: 1 other profile(s) still use it",
                           "Sudoers rule rewritten for the remaining profiles", "Profile default removed",
                           "Supervisor restarted for the remaining profiles"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("App configuration removed"), std::string::npos);
}

TEST_F(UninstallTest, TheLastProfileTakesTheAppRuleAndCredentials) {
  Profile("default", "wg0", true);
  ASSERT_TRUE(awsops::StoreAppCredentials(secrets_, "123456789012", awsops::AppCredentials{"AKIAAPP", "secret"}));
  UninstallOptions o;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));

  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/pkill -f /opt/ferrowick/Ferrowick"));
  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/sudo rm -f " + root_.Join("etc/sudoers.d/ferrowick")));
  EXPECT_FALSE(fs::exists(root_.Join("opt/ferrowick")));
  EXPECT_FALSE(fs::exists(home_.Join("config/autostart/ferrowick.desktop")));
  EXPECT_FALSE(fs::exists(home_.Join("data/ferrowick")));
  EXPECT_TRUE(Has(calls_, "delete key AKIAAPP"));
  EXPECT_TRUE(secrets_.m.empty());
  // Nothing left to supervise.
  for (const auto& a : acts_) EXPECT_EQ(a.find("install supervisor"), std::string::npos) << a;
  std::string out = console_.Out();
  for (const char* line : {"App and login item removed", "Sudoers rule removed", "App configuration removed",
                           "Application AWS credentials removed from the test's memory"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A step sudo could not do is reported as not done, and the rest still runs.
TEST_F(UninstallTest, WhatSudoCouldNotDoIsNotReportedDone) {
  Profile("default", "wg0", false);
  sudoCode_ = 1;
  UninstallOptions o;
  o.DeleteKeys = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  std::string out = console_.Out();
  for (const char* line : {"Could not take tunnel wg0 down; it may still be up", "Could not remove the sudoers rule",
                           "Could not remove the tunnel key and configuration", "Profile default removed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  for (const char* line : {"Tunnel wg0 down", "Sudoers rule removed", "Tunnel key and configuration removed"})
    EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(UninstallTest, CredentialsAreForgottenEvenWithoutAClient) {
  Profile("default", "wg0", false);
  ASSERT_TRUE(awsops::StoreAppCredentials(secrets_, "123456789012", awsops::AppCredentials{"AKIAAPP", "secret"}));
  connectOK_ = false;
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  EXPECT_FALSE(Has(calls_, "delete key AKIAAPP"));
  EXPECT_TRUE(secrets_.m.empty());
  EXPECT_NE(console_.Out().find("Not removing this machine from the AWS deployment: no credentials in profile"),
            std::string::npos)
      << console_.Out();
}

// Where the secret store is a directory inside the app configuration (as on
// Linux), the key is still deleted in AWS: it is read before that directory goes.
TEST_F(UninstallTest, TheKeyIsDeletedWhenTheStoreLivesInTheAppConfiguration) {
  Profile("default", "wg0", false);
  sys::FileSecretStore files(home_.Join("data/ferrowick/secrets"));
  env_.Stage.Secrets = &files;
  ASSERT_TRUE(awsops::StoreAppCredentials(files, "123456789012", awsops::AppCredentials{"AKIAAPP", "secret"}));
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  EXPECT_TRUE(Has(calls_, "delete key AKIAAPP"));
  EXPECT_FALSE(files.Load("123456789012").has_value());
  EXPECT_NE(console_.Out().find("Application AWS credentials removed from a file only you can read in " +
                                 home_.Join("data/ferrowick/secrets")),
            std::string::npos)
      << console_.Out();
}

// In event mode standard output holds events only: sudo's commands run with
// their output collected, never attached to it.
TEST_F(UninstallTest, EventModeKeepsCommandsOffTheEventStream) {
  Profile("default", "wg0", false);
  console_.Console()->SetEventMode(true);
  std::vector<std::string> attached;
  env_.Stage.Sys.RunInteractive = [&](const std::string& prog, const std::vector<std::string>& args) {
    attached.push_back(prog + " " + base::Join(args, " "));
    return 0;
  };
  UninstallOptions o;
  o.DeleteKeys = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  EXPECT_EQ(attached, std::vector<std::string>{});
  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/sudo " + kHelper + " tunnel down wg0"));
  for (const auto& line : base::Split(console_.Out(), "\n")) {
    if (!line.empty()) {
      EXPECT_EQ(line.rfind("{\"kind\":", 0), 0u) << line;
    }
  }
}

TEST_F(UninstallTest, DeletingTheStackSkipsTheWithdrawalAndTakesRoutesAndParameters) {
  Profile("default", "wg0", false);
  UninstallOptions o;
  o.DeleteStack = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  // Settings without route tables: the stack's own parameters name them.
  std::vector<std::string> want = {
      "connect  ",
      "parameter stack-default RouteTableIds",
      "parameter stack-default VpnCidr",
      "delete alias Z1 svc.example.com nlb.aws ZLB",
      "delete stack stack-default",
      "delete routes rtb-1,rtb-2 10.100.0.0/24",
      "delete parameters /stack-default/wireguard",
  };
  EXPECT_EQ(calls_, want);
  std::string out = console_.Out();
  for (const char* line : {"Deleting stack-default, which takes down the hostname it serves",
                           "DNS record for svc.example.com removed", "Stack deleted",
                           "Route for 10.100.0.0/24 removed from rtb-1, rtb-2",
                           "Parameters under /stack-default/wireguard removed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// A stack deleted after its profile was uninstalled, or one named that the
// profile does not record, takes its alias record and its route with it: the
// stack's own parameters and outputs, read before it goes, name them. A stack
// that is already gone is said to be.
TEST_F(UninstallTest, TheStackSaysWhatItLeavesOutsideItself) {
  const std::vector<std::string> fromTheStack = {
      "connect  ",
      "parameter stack-named RouteTableIds",
      "parameter stack-named VpnCidr",
      "outputs stack-named",
      "parameter stack-named HostedZoneId",
      "parameter stack-named ServiceDomainName",
      "delete alias Z7 named.example.com nlb-named.aws ZLB7",
      "delete stack stack-named",
      "delete routes rtb-1,rtb-2 10.100.0.0/24",
      "delete parameters /stack-named/wireguard",
  };
  struct Case {
    std::string name;
    bool profile;  // the profile is still installed (with its own stack, stack-default)
    bool missing;  // the stack is gone already
    std::vector<std::string> calls;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"profile uninstalled before", false, false, fromTheStack,
       {"DNS record for named.example.com removed", "Stack deleted", "Route for 10.100.0.0/24 removed from rtb-1, rtb-2"}},
      {"another stack than the profile's", true, false, fromTheStack,
       {"DNS record for named.example.com removed", "Stack deleted", "Route for 10.100.0.0/24 removed from rtb-1, rtb-2"}},
      {"stack already gone", false, true,
       {"connect  ", "parameter stack-named RouteTableIds", "parameter stack-named VpnCidr", "outputs stack-named",
        "delete parameters /stack-named/wireguard"},
       {"Stack stack-named was already gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Join("data"));
    if (c.profile) Profile("default", "wg0", false);
    calls_.clear();
    console_.Reset();
    stackMissing_ = c.missing;
    UninstallOptions o;
    o.DeleteStack = true;
    o.StackName = "stack-named";
    ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
    EXPECT_EQ(calls_, c.calls);
    for (const auto& line : c.said) EXPECT_NE(console_.Out().find(line), std::string::npos) << line << "\n" << console_.Out();
    EXPECT_EQ(console_.Out().find("svc.example.com"), std::string::npos) << "the profile's own record is not this stack's";
  }
}

// Run again after everything went, uninstall says what was already gone
// instead of reporting each removal once more, and that it found nothing.
TEST_F(UninstallTest, ASecondRunSaysWhatWasAlreadyGone) {
  Profile("default", "wg0", false);
  auto found = Uninstall(ctx_, UninstallOptions{}, env_);
  ASSERT_TRUE(Ok(found));
  EXPECT_TRUE(*found);
  std::string first = console_.Out();
  for (const char* line : {"Removed from the gateway's peer list", "App and login item removed", "Sudoers rule removed",
                           "Profile default removed", "App configuration removed"})
    EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;

  console_.Reset();
  peerListed_ = false;
  fs::remove(root_.Join("etc/sudoers.d/ferrowick"));  // what the recorded sudo rm did
  UninstallOptions again;
  again.StackName = "stack-default";
  found = Uninstall(ctx_, again, env_);
  ASSERT_TRUE(Ok(found));
  EXPECT_FALSE(*found) << "nothing was left";
  std::string second = console_.Out();
  for (const char* line : {"This machine was not in the gateway's peer list", "App and login item were already gone",
                           "Sudoers rule was already gone", "Profile default was already gone",
                           "App configuration was already gone"})
    EXPECT_NE(second.find(line), std::string::npos) << line << "\n" << second;
  for (const char* line : {"Removed from the gateway's peer list", "App and login item removed", "Sudoers rule removed",
                           "Profile default removed", "App configuration removed"})
    EXPECT_EQ(second.find(line), std::string::npos) << line << "\n" << second;
}

TEST_F(UninstallTest, RecordedRouteTablesAreUsedWithoutAskingTheStack) {
  Profile("default", "wg0", false);
  auto s = profile::LoadProfileSettings("default");
  ASSERT_TRUE(s);
  s->RouteTableIDs = std::vector<std::string>{"rtb-9"};
  s->VpnCidr = "10.77.0.0/24";
  ASSERT_TRUE(profile::SaveProfileSettings(*s));
  UninstallOptions o;
  o.DeleteStack = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  EXPECT_TRUE(Has(calls_, "delete routes rtb-9 10.77.0.0/24"));
  for (const auto& c : calls_) EXPECT_FALSE(c.starts_with("parameter ")) << c;
}

TEST_F(UninstallTest, StackDeletionFailuresStopTheRun) {
  struct Case {
    std::string name;
    bool settings;  // false: no stack is recorded
    bool connect;
    bool deleteOK;
    std::string message;
  };
  const Case cases[] = {
      {"no stack", false, true, true, "Could not delete the stack: no stack is recorded for this profile; pass --stack"},
      {"no client", true, false, true, "Could not load AWS credentials: no credentials in profile"},
      {"deletion fails", true, true, false, "Could not delete the stack: DELETE_FAILED"},
  };
  const std::string dir = home_.Join("data/ferrowick/profiles/default");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    Profile("default", "wg0", false, c.settings);
    console_.Reset();
    connectOK_ = c.connect;
    deleteStack_ = c.deleteOK ? base::Outcome() : fails("DELETE_FAILED");
    UninstallOptions o;
    o.DeleteStack = true;
    auto st = Uninstall(ctx_, o, env_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.message);
    EXPECT_EQ(console_.Err(), "") << "the command reports the failure";
    EXPECT_NE(console_.Out().find("Deleting"), std::string::npos) << console_.Out();
    EXPECT_EQ(console_.Out().find("Parameters under"), std::string::npos);
    // What a second run needs to finish the job is still recorded.
    EXPECT_TRUE(fs::exists(dir + "/config.json"));
    EXPECT_EQ(fs::exists(dir + "/settings.json"), c.settings);
    EXPECT_EQ(console_.Out().find("Profile default removed"), std::string::npos);
  }
}

// An uninstall stopped after it removed the profile (the stack went before
// it) is run again: with no profile left, nothing names a stack, and the run
// goes on to what is left instead of asking for --stack.
TEST_F(UninstallTest, ARunAfterTheProfileWentDeletesNoStackAndFinishes) {
  UninstallOptions o;
  o.DeleteStack = true;
  o.DeleteKeys = true;
  auto st = Uninstall(ctx_, o, env_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::string out = console_.Out();
  EXPECT_NE(out.find("No stack is recorded for profile default any more: an earlier uninstall deleted it"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("Deleting"), std::string::npos) << out;
  EXPECT_TRUE(calls_.empty()) << "asked AWS about a stack no one named";
  EXPECT_NE(out.find("Tunnel key and configuration removed"), std::string::npos) << out;
}

TEST_F(UninstallTest, WithdrawalWarnsAndGoesOn) {
  Profile("default", "wg0", false);
  removePeer_ = fails("AccessDenied");
  outputsOK_ = false;
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  std::string out = console_.Out();
  EXPECT_NE(out.find("Could not remove this machine from the peer list: AccessDenied"), std::string::npos) << out;
  EXPECT_NE(out.find("Could not read the stack outputs: stack gone"), std::string::npos) << out;
  for (const auto& c : calls_) EXPECT_FALSE(c.starts_with("deregister")) << c;
  EXPECT_NE(out.find("Profile default removed"), std::string::npos);
}

TEST_F(UninstallTest, AProfileWithoutSettingsStillGoes) {
  std::string dir = home_.Join("data/ferrowick/profiles/default");
  fs::create_directories(dir);
  WriteFile(dir + "/config.json", "{}");
  UninstallOptions o;
  o.DeleteKeys = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/sudo " + kHelper + " tunnel down wg0"));
  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/sudo rm -f " + root_.Join("etc/wireguard/wg0.key") + " " +
                             root_.Join("etc/wireguard/wg0.conf")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(calls_.empty());  // no stack recorded: nothing to withdraw from
}

// Names from the user's files never widen the rule or aim root's rm elsewhere.
TEST_F(UninstallTest, NamesFromTheStoreAreCheckedBeforeRootUsesThem) {
  Profile("default", "wg0", false);
  Profile("other", "wg1", false);
  auto other = profile::LoadProfileSettings("other");
  ASSERT_TRUE(other);
  other->InterfaceName = "wg1, ALL";
  ASSERT_TRUE(profile::SaveProfileSettings(*other));
  auto own = profile::LoadProfileSettings("default");
  own->InterfaceName = "../../sudoers";
  ASSERT_TRUE(profile::SaveProfileSettings(*own));
  UninstallOptions o;
  o.DeleteKeys = true;
  ASSERT_TRUE(Ok(Uninstall(ctx_, o, env_)));
  EXPECT_EQ(ReadFile(root_.Join("etc/sudoers.d/ferrowick")), "old rule");
  for (const auto& a : acts_) {
    EXPECT_FALSE(a.starts_with("write ")) << a;
    EXPECT_EQ(a.find(" rm -f"), std::string::npos) << a;
  }
  std::string out = console_.Out();
  EXPECT_NE(out.find("Leaving /etc/sudoers.d/ferrowick alone: the rewritten rule did not validate"), std::string::npos) << out;
  EXPECT_NE(out.find("Not deleting the tunnel key and configuration"), std::string::npos) << out;
}

TEST(InvokingUserTest, OnlyRootActsForTheUserSudoOrPkexecNames) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string unset = "<unset>";
  struct Case {
    std::string name;
    bool root;
    std::string sudoUid, pkexecUid, macPromptUid;
    bool found;
  };
  const Case cases[] = {
      {"pkexec", true, unset, uid, unset, true},
      {"sudo", true, uid, unset, unset, true},
      {"sudo first", true, uid, "0", unset, true},
      {"the Mac's administrator prompt, through the app", true, unset, unset, uid, true},
      {"not root", false, uid, uid, uid, false},
      {"root for root", true, "0", "0", "0", false},
      {"none of them", true, unset, unset, unset, false},
      {"not a number", true, uid + "x", "", uid + " ", false},
      {"signed", true, "-" + uid, "+" + uid, "-" + uid, false},
      {"unknown uid", true, "4000000000", unset, "4000000000", false},
  };
  auto value = [&](const std::string& v) { return v == unset ? nullptr : v.c_str(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sudo("SUDO_UID", value(c.sudoUid)), pkexec("PKEXEC_UID", value(c.pkexecUid)),
        mac("FERROWICK_INVOKING_UID", value(c.macPromptUid));
    auto owner = InvokingUser(c.root);
    ASSERT_EQ(owner.has_value(), c.found);
    if (!owner) continue;
    EXPECT_EQ(owner->Uid, nobody->pw_uid);
    EXPECT_EQ(owner->Gid, nobody->pw_gid);
    EXPECT_EQ(owner->Name, "nobody");
    EXPECT_EQ(owner->Home, nobody->pw_dir);
  }
}

// Root run for an ordinary user (the administrator prompt, sudo): the user's
// own store is found, and its files go with the user's rights only.
class RootForUserTest : public UninstallTest {
 protected:
  RootForUserTest() : rootHome_("HOME", rootHomeDir_.Path().c_str()), noData_("XDG_DATA_HOME", nullptr),
                      noConfig_("XDG_CONFIG_HOME", nullptr) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return;
    owner_ = StoreOwner{nobody->pw_uid, nobody->pw_gid, "nobody", home_.Path()};
    env_.IsRoot = [] { return true; };
    env_.Owner = owner_;
  }
  std::string Store() const { return home_.Join(".local/share/ferrowick"); }
  void Profile(const std::string& name, const std::string& iface) {
    profile::Settings s;
    s.ProfileName = name;
    s.InterfaceName = iface;
    s.ClientAddress = iface == "wg0" ? "10.100.0.2" : "10.101.0.2";
    fs::create_directories(Store() + "/profiles/" + name);
    ASSERT_TRUE(profile::Write(s, Store() + "/profiles/" + name + "/settings.json"));
    WriteFile(Store() + "/profiles/" + name + "/config.json", "{\"interfaceName\":\"" + iface + "\"}");
  }
  // Everything under the home becomes the user's, as the installer left it.
  void GiveHomeToUser() {
    ASSERT_EQ(::lchown(home_.Path().c_str(), owner_.Uid, owner_.Gid), 0);
    for (const auto& e : fs::recursive_directory_iterator(home_.Path()))
      ASSERT_EQ(::lchown(e.path().c_str(), owner_.Uid, owner_.Gid), 0) << e.path();
  }

  // UseStoreOf also hands the user's credential programs to the user.
  ~RootForUserTest() override { aws::RunCredentialProcessesAs(""); }

  TempDir rootHomeDir_, elsewhere_;
  ScopedEnv rootHome_, noData_, noConfig_;
  StoreOwner owner_;
};

TEST_F(RootForUserTest, FindsTheUsersStore) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_FALSE(owner_.Name.empty());
  Profile("default", "wg0");
  Profile("work", "wg1");
  fs::create_directories(home_.Join(".config/autostart"));
  WriteFile(home_.Join(".config/autostart/ferrowick.desktop"), "[Desktop Entry]\n");
  GiveHomeToUser();
  UseStoreOf(owner_);
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  std::string out = console_.Out();
  EXPECT_NE(out.find("Keeping the app: 1 other profile(s) still use it"), std::string::npos) << out;
  EXPECT_NE(out.find("Sudoers rule rewritten for the remaining profiles"), std::string::npos) << out;
  EXPECT_NE(ReadFile(root_.Join("etc/sudoers.d/ferrowick")).find("tunnel up wg1"), std::string::npos);
  EXPECT_FALSE(fs::exists(Store() + "/profiles/default"));
  EXPECT_TRUE(fs::exists(Store() + "/profiles/work/settings.json"));
  EXPECT_TRUE(fs::exists(home_.Join(".config/autostart/ferrowick.desktop")));

  console_.Reset();
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{"work"}, env_)));
  out = console_.Out();
  EXPECT_NE(out.find("App configuration removed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Store()));
  EXPECT_FALSE(fs::exists(home_.Join(".config/autostart/ferrowick.desktop")));
  EXPECT_EQ(::geteuid(), 0u) << "root's rights were not taken back";
}

// The Mac's login item and app are the user's, kept in the user's session:
// root (the administrator prompt) removes the item as that user, inside that
// session, and ends that user's app only.
TEST_F(RootForUserTest, TheMacLoginItemAndAppGoAsTheUser) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_FALSE(owner_.Name.empty());
  platform::MacPlatform mac("/fake");
  env_.Stage.Sys.Platform = &mac;
  env_.Root.Sys.Platform = &mac;
  Profile("default", "wg0");
  GiveHomeToUser();
  UseStoreOf(owner_);
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  EXPECT_TRUE(Has(acts_, "/fake/bin/launchctl asuser " + std::to_string(owner_.Uid) +
                             " /fake/usr/bin/sudo -u nobody osascript -e tell application \"System Events\" to delete "
                             "(every login item whose name is \"Ferrowick\")"))
      << base::Join(acts_, "\n");
  // Root ends this user's app only, not that of everyone logged in.
  EXPECT_TRUE(Has(acts_, "/fake/usr/bin/pkill -u " + std::to_string(owner_.Uid) + " -f Ferrowick.app/Contents/MacOS/Ferrowick"))
      << base::Join(acts_, "\n");
}

// Links the user placed in the store lead root's deletions nowhere the user
// could not delete from.
TEST_F(RootForUserTest, LinksInTheStoreDoNotAimRootsDeletions) {
  if (!ferrowick::testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_FALSE(owner_.Name.empty());
  // Root's files, reachable through the user's links under the names the
  // store's paths end in.
  ASSERT_EQ(::chmod(elsewhere_.Path().c_str(), 0755), 0);
  for (const char* dir : {"profiles/default", "share/ferrowick", "autostart"})
    fs::create_directories(elsewhere_.Join(dir));
  WriteFile(elsewhere_.Join("profiles/default/precious"), "root's");
  WriteFile(elsewhere_.Join("share/ferrowick/precious"), "root's");
  WriteFile(elsewhere_.Join("autostart/ferrowick.desktop"), "root's");
  fs::create_directories(home_.Join(".local"));
  fs::create_directories(home_.Join(".config"));
  fs::create_directory_symlink(elsewhere_.Join("share"), home_.Join(".local/share"));
  fs::create_directory_symlink(elsewhere_.Join("autostart"), home_.Join(".config/autostart"));
  GiveHomeToUser();
  UseStoreOf(owner_);
  // The user's own store, linked in beside root's files: the last profile.
  fs::create_directory_symlink(elsewhere_.Join("profiles"), elsewhere_.Join("share/ferrowick/profiles"));
  WriteFile(elsewhere_.Join("profiles/default/config.json"), "{}");
  ASSERT_TRUE(Ok(Uninstall(ctx_, UninstallOptions{}, env_)));
  EXPECT_EQ(ReadFile(elsewhere_.Join("profiles/default/precious")), "root's");
  EXPECT_EQ(ReadFile(elsewhere_.Join("share/ferrowick/precious")), "root's");
  EXPECT_EQ(ReadFile(elsewhere_.Join("autostart/ferrowick.desktop")), "root's");
  EXPECT_EQ(::geteuid(), 0u) << "root's rights were not taken back";
  // What the user's rights could not remove is not reported removed.
  std::string out = console_.Out();
  EXPECT_EQ(out.find("Profile default removed"), std::string::npos) << out;
  EXPECT_NE(out.find("Could not remove " + Store() + "/profiles/default"), std::string::npos) << out;
}

TEST(UninstallQuestions, AnswersDecideKeysAndStack) {
  struct Case {
    std::string name;
    UninstallOptions given;
    std::string input;
    bool keys, stack;
    std::string stackName, region;
  };
  UninstallOptions keysGiven;
  keysGiven.DeleteKeys = true;
  keysGiven.StackName = "s1";
  const Case cases[] = {
      {"defaults are no", {}, "\n\n", false, false, "", ""},
      {"keys yes, stack no", {}, "y\nn\n", true, false, "", ""},
      {"last question no keeps the stack", {}, "n\ny\nmine\ndev\nus-east-2\nn\n", false, false, "mine", "us-east-2"},
      {"stack confirmed", keysGiven, "y\n\n\neu-west-1\ny\n", true, true, "s1", "eu-west-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console(c.input);
    UninstallOptions o = c.given;
    AskUninstallQuestions(o, *console.Console());
    EXPECT_EQ(o.DeleteKeys, c.keys);
    EXPECT_EQ(o.DeleteStack, c.stack);
    EXPECT_EQ(o.StackName, c.stackName);
    EXPECT_EQ(o.Region, c.region);
  }
  ConsoleCapture console("y\nfinal\np\nr\nn\n");
  UninstallOptions o;
  o.DeleteKeys = true;
  AskUninstallQuestions(o, *console.Console());
  EXPECT_EQ(console.Out(),
            "  Also delete the AWS CloudFormation stack? (y/N): "
            "  Stack name []: "
            "  AWS profile []: "
            "  Region []: "
            "  Delete final in r? This takes the hostname down for every workstation. (y/N): ");
}

}  // namespace
}  // namespace ferrowick::running
