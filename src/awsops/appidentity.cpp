#include "awsops/appidentity.h"

#include <set>

#include "base/format.h"
#include "base/text.h"

namespace ferrowick::awsops {

base::Outcome StoreAppCredentials(base::SecretStore& store, const std::string& account,
                                 const std::optional<AppCredentials>& creds) {
  if (!creds || creds->AccessKeyID.empty() || creds->SecretAccessKey.empty())
    return base::Err(base::Error("refusing to store an incomplete credential"));
  return store.Store(account, creds->AccessKeyID + ":" + creds->SecretAccessKey);
}

base::Result<std::optional<AppCredentials>> LoadAppCredentials(base::SecretStore& store, const std::string& account) {
  auto data = store.Load(account);
  if (!data) return std::optional<AppCredentials>{};
  std::string text(base::TrimSpace(*data));
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return base::Err(base::Error("the stored credential is not a key pair"));
  return std::optional<AppCredentials>(AppCredentials{text.substr(0, colon), text.substr(colon + 1)});
}

base::Outcome ForgetAppCredentials(base::SecretStore& store, const std::string& account) { return store.Forget(account); }

base::Result<std::optional<std::string>> AppUserArn(const Client& c, const base::Context& ctx) {
  auto user = c.Make(aws::services::kIAM)->Query(ctx, "GetUser", {{"UserName", kAppUser}});
  if (!user) {
    if (user.error().IsAwsCode("NoSuchEntity")) return std::optional<std::string>{};
    return base::Err(base::Errorf("looking for the %s user: %w", kAppUser, user.error()));
  }
  return std::optional<std::string>(aws::XmlText(**user, "Arn"));
}

base::Result<std::optional<ServiceRole>> FindServiceRole(const Client& c, const base::Context& ctx) {
  auto role = c.Make(aws::services::kIAM)->Query(ctx, "GetRole", {{"RoleName", kServiceRole}});
  if (!role) {
    // A key that may not read the role has no identity stack to use it
    // with: the identity stack gives both its users this read.
    if (role.error().IsAwsCode("NoSuchEntity") || role.error().IsAwsCode("AccessDenied")) return std::optional<ServiceRole>{};
    return base::Err(base::Errorf("looking for the %s role: %w", kServiceRole, role.error()));
  }
  std::string arn = aws::XmlText(**role, "Arn");
  // arn:PARTITION:iam::ACCOUNT:role/NAME
  std::size_t at = arn.find(":role/");
  if (!arn.starts_with("arn:") || at == std::string::npos)
    return base::Err(base::Errorf("IAM answered for the %s role with %q, which is not a role's ARN", kServiceRole, arn));
  return std::optional<ServiceRole>(ServiceRole{arn, arn.substr(0, at) + ":policy/" + kGatewayBoundary});
}

base::Result<std::optional<AppCredentials>> EnsureAppCredentials(const Client& c, const base::Context& ctx,
                                                                 base::SecretStore& store, const std::string& account) {
  if (auto stored = LoadAppCredentials(store, account); stored && *stored) return stored;
  auto user = AppUserArn(c, ctx);
  if (!user) return base::Err(user.error());
  return EnsureAppCredentials(c, ctx, store, account, *user);
}

base::Result<std::optional<AppCredentials>> EnsureAppCredentials(const Client& c, const base::Context& ctx,
                                                                 base::SecretStore& store, const std::string& account,
                                                                 const std::optional<std::string>& user) {
  if (auto stored = LoadAppCredentials(store, account); stored && *stored) return stored;
  if (!user) return std::optional<AppCredentials>{};
  auto iam = c.Make(aws::services::kIAM);
  auto keys = iam->Query(ctx, "ListAccessKeys", {{"UserName", kAppUser}});
  if (!keys) return base::Err(base::Errorf("listing %s's keys: %w", kAppUser, keys.error()));
  auto listed = (*keys)->select_nodes("//AccessKeyMetadata/member");
  if (listed.size() >= 2) {
    // IAM promises no order: the oldest is the one created first.
    std::string oldest, created;
    for (const auto& member : listed) {
      std::string when = member.node().child_value("CreateDate");
      if (oldest.empty() || when < created) {
        oldest = member.node().child_value("AccessKeyId");
        created = when;
      }
    }
    if (auto del = iam->Query(ctx, "DeleteAccessKey", {{"UserName", kAppUser}, {"AccessKeyId", oldest}}); !del)
      return base::Err(base::Errorf("making room for a new key: %w", del.error()));
  }
  auto made = iam->Query(ctx, "CreateAccessKey", {{"UserName", kAppUser}}, /*idempotent=*/false);
  if (!made) {
    // A key made by a request whose answer was lost has a secret nobody will
    // ever read: it goes, so that it neither lingers nor fills the user's two places.
    std::set<std::string> before;
    for (const auto& member : listed) before.insert(member.node().child_value("AccessKeyId"));
    if (auto now = iam->Query(ctx, "ListAccessKeys", {{"UserName", kAppUser}}); now) {
      for (const auto& member : (*now)->select_nodes("//AccessKeyMetadata/member")) {
        std::string id = member.node().child_value("AccessKeyId");
        if (!before.contains(id)) (void)iam->Query(ctx, "DeleteAccessKey", {{"UserName", kAppUser}, {"AccessKeyId", id}});
      }
    }
    return base::Err(base::Errorf("creating a key for %s: %w", kAppUser, made.error()));
  }
  AppCredentials creds{aws::XmlText(**made, "AccessKeyId"), aws::XmlText(**made, "SecretAccessKey")};
  if (auto st = StoreAppCredentials(store, account, creds); !st)
    return base::Err(base::Errorf("storing the key: %w", st.error()));
  return std::optional<AppCredentials>(creds);
}

base::Outcome DeleteAppAccessKey(const Client& c, const base::Context& ctx, const std::string& accessKeyID) {
  if (accessKeyID.empty()) return {};
  auto del = c.Make(aws::services::kIAM)->Query(ctx, "DeleteAccessKey", {{"UserName", kAppUser}, {"AccessKeyId", accessKeyID}});
  if (!del && !del.error().IsAwsCode("NoSuchEntity")) return base::Err(del.error());
  return {};
}

}  // namespace ferrowick::awsops
