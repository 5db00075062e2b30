#include "awsops/client.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "aws/shared_files.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"

namespace ferrowick::awsops {
namespace {

Client build(aws::Config cfg) {
  Client c;
  c.Region = cfg.Region;
  c.cfg = std::move(cfg);
  c.CFN = c.Make(aws::services::kCloudFormation);
  c.SSM = c.Make(aws::services::kSSM);
  c.ELB = c.Make(aws::services::kELBv2);
  c.STS = c.Make(aws::services::kSTS);
  c.EC2 = c.Make(aws::services::kEC2);
  c.Route53 = std::make_shared<aws::Service>(aws::services::kRoute53, "us-east-1", c.cfg.Credentials);
  return c;
}

// The section name of a header line, or nullopt for other lines.
std::optional<std::string> headerName(std::string_view raw) {
  std::string_view line = base::TrimSpace(raw);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  std::string name(line.substr(1, line.size() - 2));
  if (name.size() > 7 && name.starts_with("profile ")) name = name.substr(8);
  return name;
}

}  // namespace

std::shared_ptr<aws::Service> Client::Make(const aws::ServiceInfo& service) const {
  return std::make_shared<aws::Service>(service, Region, cfg.Credentials);
}

base::Result<std::string> Client::Identity(const base::Context& ctx) const {
  auto doc = STS->Query(ctx, "GetCallerIdentity", {});
  if (!doc) return base::Err(doc.error());
  return aws::XmlText(**doc, "Arn");
}

base::Result<std::string> Client::AccountID(const base::Context& ctx) const {
  auto doc = STS->Query(ctx, "GetCallerIdentity", {});
  if (!doc) return base::Err(doc.error());
  return aws::XmlText(**doc, "Account");
}

base::Result<std::vector<std::string>> Client::Regions(const base::Context& ctx) const {
  auto doc = EC2->Query(ctx, "DescribeRegions", {});
  if (!doc) return base::Err(doc.error());
  std::vector<std::string> names;
  for (const auto& n : (*doc)->select_nodes("//regionName")) {
    std::string name = n.node().text().get();
    if (!name.empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<Client> LoadProfile(const base::Context&, const std::string& profile, const std::string& region) {
  auto cfg = aws::LoadDefaultConfig(profile, region);
  if (!cfg) return base::Err(cfg.error());
  return build(std::move(*cfg));
}

base::Result<Client> LoadStatic(const base::Context&, const std::string& accessKeyID, const std::string& secretAccessKey,
                                const std::string& region) {
  return build(aws::StaticConfig(accessKeyID, secretAccessKey, region));
}

std::string ProfileRegion(const base::Context&, const std::string& profile) {
  auto cfg = aws::LoadDefaultConfig(profile, "");
  return cfg ? cfg->Region : "";
}

std::vector<std::string> Profiles() {
  if (aws::HomeDir().empty()) return {};
  std::set<std::string> names;
  for (const std::string& path : {aws::CredentialsFilePath(), aws::ConfigFilePath()}) {
    auto text = aws::ReadSharedFile(path);
    if (!text) continue;
    for (const auto& line : base::Split(*text, "\n")) {
      if (auto name = headerName(line); name && !name->empty()) names.insert(*name);
    }
  }
  return {names.begin(), names.end()};
}

bool IsSSOProfile(const std::string& profile) {
  if (aws::HomeDir().empty()) return false;
  auto text = aws::ReadSharedFile(aws::ConfigFilePath());
  if (!text) return false;
  bool inside = false;
  for (const auto& raw : base::Split(*text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (auto name = headerName(line)) {
      inside = *name == profile;
    } else if (inside && (line.starts_with("sso_") || line.starts_with("sso-session"))) {
      return true;
    }
  }
  return false;
}

std::string ExplainCredentialFailure(const std::string& profile, const base::Error& err) {
  // The portal refusing a role, or the sign-in service refusing a refresh,
  // means the session is over. Other services say so only in their message
  // ("The security token included in the request is expired"), as does the
  // cached-token check ("the SSO session has expired or is invalid").
  bool expired = err.IsAwsCode("ForbiddenException") || err.IsAwsCode("InvalidGrantException") || err.Contains("expired");
  if (IsSSOProfile(profile)) {
    if (expired)
      return base::Sprintf(
          "the IAM Identity Center session for %q has expired.\n\n  Sign in again and re-run this:\n\n      aws sso login "
          "--profile %s",
          profile, profile);
    return base::Sprintf("%q is an IAM Identity Center profile and it did not work: %v\n\n  Try `aws sso login --profile %s` first.",
                         profile, err, profile);
  }
  if (expired) return base::Sprintf("the credentials for %q have expired: %v", profile, err);
  return base::Sprintf(
      "the credentials for %q do not work: %v\n\n  Check the key is still active in IAM, and that it belongs to the account\n"
      "  holding the hosted zone for this hostname.",
      profile, err);
}

base::Outcome WriteProfile(const std::string& profile, const std::string& accessKeyID, const std::string& secretAccessKey,
                          const std::string& region) {
  std::string path = aws::CredentialsFilePath();
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Err(base::SysError("mkdir", dir, errno));
  std::string old;
  if (auto text = aws::ReadSharedFile(path)) {
    old = *text;
  } else if (!text.error().IsNotFound()) {
    return base::Err(text.error());
  }
  std::vector<std::string> kept;
  bool inside = false;
  const std::string header = "[" + profile + "]";
  for (const auto& line : base::Split(old, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') inside = t == header;
    if (!inside) kept.push_back(line);
  }
  std::string text = base::Join(kept, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) text += "\n\n";
  text += base::Sprintf("[%s]\naws_access_key_id = %s\naws_secret_access_key = %s\nregion = %s\n", profile, accessKeyID,
                        secretAccessKey, region);
  return base::ReplaceFile(path, text, 0600);
}

std::string TrustablePrincipal(const std::string& arn) {
  const std::string marker = ":assumed-role/";
  std::size_t at = arn.find(marker);
  if (at == std::string::npos) return arn;
  auto parts = base::Split(arn, ":");
  if (parts.size() < 5) return arn;
  std::string rest = arn.substr(at + marker.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return arn;
  return base::Sprintf("arn:%s:iam::%s:role/%s", parts[1], parts[4], rest.substr(0, slash));
}

std::string TrustablePrincipalWithPath(const Client& c, const base::Context& ctx, const std::string& arn) {
  std::string principal = TrustablePrincipal(arn);
  const std::string marker = ":role/";
  std::size_t at = principal.find(marker);
  if (principal == arn || at == std::string::npos) return principal;
  auto role = c.Make(aws::services::kIAM)->Query(ctx, "GetRole", {{"RoleName", principal.substr(at + marker.size())}});
  if (!role) return principal;
  std::string full = aws::XmlText(**role, "Arn");
  return full.ends_with("/" + principal.substr(at + marker.size())) ? full : principal;
}

}  // namespace ferrowick::awsops
