// Prints, as one JSON object, where the credential chain finds credentials in
// the environment it runs in: the method, the profile, the region, the access
// key id (never the secret) and whether a session token came with it; for a
// role, the role and, the same way, what it is assumed with. Roles and IAM
// Identity Center sessions are not asked for their credentials. Used by the
// comparison with the AWS tools; `--profile NAME` names a profile.
#include <cstdio>
#include <string>

#include "aws/credentials.h"
#include "base/context.h"
#include "base/json.h"

namespace {

using ferrowick::base::Json;

Json describe(const ferrowick::aws::Config& cfg, const ferrowick::base::Context& ctx) {
  Json out = Json::object();
  out["method"] = cfg.Method;
  out["profile"] = cfg.Profile;
  if (cfg.Method == "assume-role") {
    out["role"] = cfg.RoleArn;
    if (cfg.RoleSource) out["source"] = describe(*cfg.RoleSource, ctx);
    return out;
  }
  if (cfg.Method == "sso") return out;
  auto creds = cfg.Credentials(ctx);
  if (!creds) {
    out["error"] = creds.error().Text();
    return out;
  }
  out["key"] = creds->AccessKeyID;
  out["token"] = !creds->SessionToken.empty();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  if (argc == 3 && std::string(argv[1]) == "--profile") {
    profile = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: credentials_probe [--profile NAME]\n");
    return 2;
  }
  ferrowick::base::Context ctx;
  auto cfg = ferrowick::aws::LoadDefaultConfig(profile, "");
  Json out = Json::object();
  if (!cfg) {
    out["error"] = cfg.error().Text();
  } else {
    out = describe(*cfg, ctx);
    out["region"] = cfg->Region;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
