#include "aws/credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "aws/crypto.h"
#include "base/format.h"
#include "base/io.h"
#include "base/spawn.h"
#include "base/text.h"

namespace ferrowick::aws {
namespace {

using namespace std::chrono_literals;
constexpr auto kRefreshAhead = 5min;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool has(const Section& s, const std::string& key) { return s.contains(key); }

std::string get(const Section& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? "" : it->second;
}

CredentialSource fixed(Credentials c) {
  return [c](const base::Context&) -> base::Result<Credentials> { return c; };
}

Config resolved(std::string method, std::string profile, CredentialSource source) {
  Config c;
  c.Method = std::move(method);
  c.Profile = std::move(profile);
  c.Credentials = std::move(source);
  return c;
}

// The environment's keys: none when AWS_ACCESS_KEY_ID is unset or empty, an
// error when it is set without its secret.
base::Result<std::optional<Credentials>> envCredentials() {
  std::string id = envOr("AWS_ACCESS_KEY_ID");
  if (id.empty()) return std::optional<Credentials>();
  std::string secret = envOr("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) return base::Err(base::Error("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  std::string token = envOr("AWS_SECURITY_TOKEN");
  if (token.empty()) token = envOr("AWS_SESSION_TOKEN");
  return std::optional<Credentials>(Credentials{id, secret, token});
}

// The profile's section of the config file alone ("[default]" and
// "[profile default]" both hold the default profile).
Section configSection(const SharedFiles& files, const std::string& name) {
  Section out;
  auto merge = [&](const std::string& header) {
    if (auto it = files.Config.find(header); it != files.Config.end())
      for (const auto& [k, v] : it->second) out[k] = v;
  };
  if (name == "default") merge("default");
  merge("profile " + name);
  return out;
}

// The key pair of one file's section; none without an access key id.
base::Result<std::optional<Credentials>> keysIn(const Section& s, const std::string& profile, const char* file) {
  if (!has(s, "aws_access_key_id")) return std::optional<Credentials>();
  if (!has(s, "aws_secret_access_key"))
    return base::Err(base::Errorf("profile %q has an aws_access_key_id but no aws_secret_access_key in the %s file",
                                  profile, file));
  std::string token = has(s, "aws_security_token") ? get(s, "aws_security_token") : get(s, "aws_session_token");
  return std::optional<Credentials>(Credentials{get(s, "aws_access_key_id"), get(s, "aws_secret_access_key"), token});
}

base::Result<CredentialSource> ssoCredentials(const SharedFiles& files, const Section& profile, const std::string& name) {
  // The session's settings fill in the profile's, and may not contradict them.
  Section settings = profile;
  std::string cacheKey;
  if (std::string session = get(profile, "sso_session"); !session.empty()) {
    auto s = files.SsoSession(session);
    if (!s) return base::Err(base::Errorf("profile %q names the sso-session %q, which the config file does not have", name, session));
    for (const auto& [k, v] : *s) {
      if (has(settings, k) && settings[k] != v)
        return base::Err(base::Errorf("profile %q and its sso-session %q disagree on %s", name, session, k));
      settings[k] = v;
    }
    cacheKey = session;
  } else {
    cacheKey = get(profile, "sso_start_url");
  }
  std::vector<std::string> missing;
  for (const char* key : {"sso_role_name", "sso_account_id", "sso_start_url", "sso_region"})
    if (!has(settings, key)) missing.emplace_back(key);
  if (!missing.empty())
    return base::Err(base::Errorf("profile %q signs in through IAM Identity Center but has no %s", name,
                                  base::Join(missing, ", ")));
  std::string ssoRegion = get(settings, "sso_region");
  std::string account = get(settings, "sso_account_id"), role = get(settings, "sso_role_name");
  if (auto ready = CryptoReady(); !ready) return base::Err(ready.error());
  std::string cachePath = HomeDir() + "/.aws/sso/cache/" + Sha1Hex(cacheKey) + ".json";
  return Cached([=](const base::Context& ctx) -> base::Result<Credentials> {
    auto text = base::ReadRegularFile(cachePath, kMaxSsoCacheBytes);
    if (!text) return base::Err(base::Errorf("failed to read cached SSO token file, %w", text.error()));
    auto token = base::ParseJson(*text);
    if (!token || !token->is_object() || !token->contains("accessToken"))
      return base::Err(base::Errorf("the cached SSO token in %s cannot be read", cachePath));
    std::string expiresAt = token->value("expiresAt", "");
    auto expires = ParseTimestamp(expiresAt);
    if (!expires || *expires <= ctx.Now()) return base::Err(base::Error("the SSO session has expired or is invalid"));
    Service portal(services::kSSOPortal, ssoRegion, nullptr);
    auto answer = portal.RestJsonUnsigned(ctx, "GetRoleCredentials", "GET", "/federation/credentials",
                                          {{"account_id", account}, {"role_name", role}},
                                          {{"x-amz-sso_bearer_token", (*token)["accessToken"].get<std::string>()}});
    if (!answer) return base::Err(answer.error());
    const base::Json& rc = (*answer)["roleCredentials"];
    if (!rc.is_object()) return base::Err(base::Error("the IAM Identity Center portal returned no role credentials"));
    Credentials c{rc.value("accessKeyId", ""), rc.value("secretAccessKey", ""), rc.value("sessionToken", "")};
    if (rc.contains("expiration") && rc["expiration"].is_number_integer())
      c.Expires = base::UnixMillis(rc["expiration"].get<std::int64_t>());
    return c;
  });
}

// One walk through the profiles, remembering which have lent their
// credentials so that a loop ends with an error.
class Chain {
 public:
  Chain(const SharedFiles& files, std::string region) : files_(files), region_(std::move(region)) {}

  // The profile's credentials, its role first; none when it has no source
  // of credentials at all.
  base::Result<std::optional<Config>> Profile(const std::string& name) {
    visited_ = {name};
    if (hasRole(section(name))) {
      auto role = assumeRole(name);
      if (!role) return base::Err(role.error());
      return std::optional<Config>(std::move(*role));
    }
    return own(name);
  }

 private:
  static bool hasRole(const Section& s) { return has(s, "role_arn") && !has(s, "web_identity_token_file"); }
  static bool hasKeys(const Section& s) { return has(s, "aws_access_key_id") || has(s, "aws_secret_access_key"); }
  Section section(const std::string& name) const { return files_.Profile(name).value_or(Section{}); }

  // What the profile holds itself, in the AWS tools' order: an IAM Identity
  // Center role, the credentials file's keys, a credential_process, the
  // config file's keys.
  base::Result<std::optional<Config>> own(const std::string& name) {
    Section s = section(name);
    if (has(s, "web_identity_token_file") && has(s, "role_arn"))
      return base::Err(base::Errorf("profile %q: web_identity_token_file is not supported here", name));
    if (has(s, "sso_account_id") || has(s, "sso_role_name")) {
      auto sso = ssoCredentials(files_, s, name);
      if (!sso) return base::Err(sso.error());
      return std::optional<Config>(resolved("sso", name, *sso));
    }
    auto fileIt = files_.Credentials.find(name);
    auto fromFile = keysIn(fileIt == files_.Credentials.end() ? Section{} : fileIt->second, name, "credentials");
    if (!fromFile) return base::Err(fromFile.error());
    if (*fromFile) return std::optional<Config>(resolved("shared-credentials-file", name, fixed(**fromFile)));
    if (std::string process = get(s, "credential_process"); !process.empty()) {
      CredentialSource run = Cached([process](const base::Context&) { return RunCredentialProcess(process); });
      return std::optional<Config>(resolved("custom-process", name, std::move(run)));
    }
    auto fromConfig = keysIn(configSection(files_, name), name, "config");
    if (!fromConfig) return base::Err(fromConfig.error());
    if (*fromConfig) return std::optional<Config>(resolved("config-file", name, fixed(**fromConfig)));
    return std::optional<Config>();
  }

  base::Result<Config> assumeRole(const std::string& name) {
    Section s = section(name);
    bool bySource = has(s, "source_profile"), byCredentialSource = has(s, "credential_source");
    if (bySource && byCredentialSource)
      return base::Err(base::Errorf("profile %q has both a source_profile and a credential_source", name));
    if (!bySource && !byCredentialSource)
      return base::Err(base::Errorf("profile %q names a role but no source_profile or credential_source", name));
    base::Result<Config> source = bySource ? fromSourceProfile(name, get(s, "source_profile"))
                                           : fromCredentialSource(name, get(s, "credential_source"));
    if (!source) return base::Err(source.error());
    Config c;
    c.Method = "assume-role";
    c.Profile = name;
    c.RoleArn = get(s, "role_arn");
    c.RoleSource = std::make_shared<const Config>(*source);
    std::string session = get(s, "role_session_name");
    c.Credentials = AssumeRoleSource(source->Credentials, c.RoleArn,
                                     session.empty() ? base::Sprintf("ferrowick-%d", std::time(nullptr)) : session,
                                     region_, get(s, "external_id"), get(s, "duration_seconds"));
    return c;
  }

  base::Result<Config> fromCredentialSource(const std::string& name, const std::string& source) {
    if (source == "Ec2InstanceMetadata" || source == "EcsContainer")
      return base::Err(base::Errorf("profile %q: credential_source %s is not supported here", name, source));
    if (source != "Environment")
      return base::Err(base::Errorf(
          "profile %q: credential_source %q is none of Environment, Ec2InstanceMetadata and EcsContainer", name, source));
    auto env = envCredentials();
    if (!env) return base::Err(env.error());
    if (!*env)
      return base::Err(base::Errorf("profile %q takes its credentials from the environment, which has none", name));
    return resolved("env", "", fixed(**env));
  }

  base::Result<Config> fromSourceProfile(const std::string& parent, const std::string& name) {
    auto source = files_.Profile(name);
    if (!source) return base::Err(base::Errorf("the source_profile %q of profile %q does not exist", name, parent));
    bool seen = std::find(visited_.begin(), visited_.end(), name) != visited_.end();
    // A profile may name itself, to assume its role with its own keys.
    if (seen && name == parent && !hasKeys(*source))
      return base::Err(base::Errorf("profile %q names itself as its source_profile but holds no keys", name));
    visited_.push_back(name);
    if (seen && name != parent) return base::Err(base::Errorf("the source profiles loop: %s", base::Join(visited_, " -> ")));
    if (hasKeys(*source) || !hasRole(*source)) {
      auto held = own(name);
      if (!held) return base::Err(held.error());
      if (!*held) return base::Err(base::Errorf("the source profile %q has no credentials", name));
      return std::move(**held);
    }
    return assumeRole(name);
  }

  const SharedFiles& files_;
  std::string region_;
  std::vector<std::string> visited_;
};

}  // namespace

CredentialSource AssumeRoleSource(CredentialSource source, const std::string& roleArn, const std::string& sessionName,
                                  const std::string& region, const std::string& externalId,
                                  const std::string& durationSeconds) {
  std::string stsRegion = region.empty() ? "us-east-1" : region;
  return Cached([=](const base::Context& ctx) -> base::Result<Credentials> {
    Service sts(services::kSTS, stsRegion, source);
    Pairs params = {{"RoleArn", roleArn}, {"RoleSessionName", sessionName}};
    if (!externalId.empty()) params.emplace_back("ExternalId", externalId);
    if (!durationSeconds.empty()) params.emplace_back("DurationSeconds", durationSeconds);
    auto doc = sts.Query(ctx, "AssumeRole", params);
    if (!doc) return base::Err(base::Errorf("assuming the role %s: %w", roleArn, doc.error()));
    pugi::xml_node creds = (*doc)->find_node([](const pugi::xml_node& n) { return std::string_view(n.name()) == "Credentials"; });
    Credentials c{XmlText(creds, "AccessKeyId"), XmlText(creds, "SecretAccessKey"), XmlText(creds, "SessionToken")};
    if (auto t = ParseTimestamp(XmlText(creds, "Expiration"))) c.Expires = *t;
    if (c.AccessKeyID.empty()) return base::Err(base::Errorf("assuming the role %s: the answer held no credentials", roleArn));
    return c;
  });
}

CredentialSource Cached(CredentialSource source) {
  struct State {
    std::mutex mu;
    std::optional<Credentials> creds;
  };
  auto state = std::make_shared<State>();
  return [state, source](const base::Context& ctx) -> base::Result<Credentials> {
    std::lock_guard lock(state->mu);
    if (state->creds && (state->creds->Expires == base::Time{} || ctx.Now() + kRefreshAhead < state->creds->Expires))
      return *state->creds;
    auto fresh = source(ctx);
    if (!fresh) return fresh;
    state->creds = *fresh;
    return fresh;
  };
}

std::string ChainRegion(const SharedFiles& files, const std::string& profile) {
  if (std::string r = envOr("AWS_REGION"); !r.empty()) return r;
  if (std::string r = envOr("AWS_DEFAULT_REGION"); !r.empty()) return r;
  if (auto s = files.Profile(profile.empty() ? "default" : profile)) return get(*s, "region");
  return "";
}

base::Result<Config> LoadDefaultConfig(const std::string& profile, const std::string& region) {
  SharedFiles files = LoadSharedFiles();
  // A profile the caller names is the only place looked at; one named by the
  // environment comes after the environment's keys.
  const bool named = !profile.empty();
  std::string name = profile;
  if (name.empty()) name = envOr("AWS_DEFAULT_PROFILE");
  if (name.empty()) name = envOr("AWS_PROFILE");
  if (!name.empty() && !files.Profile(name)) return base::Err(base::Errorf("failed to get shared config profile, %s", name));
  std::string chosen = name.empty() ? "default" : name;
  std::string chainRegion = region.empty() ? ChainRegion(files, chosen) : region;

  if (!named) {
    auto env = envCredentials();
    if (!env) return base::Err(env.error());
    if (*env) {
      Config cfg = resolved("env", "", fixed(**env));
      cfg.Region = chainRegion;
      return cfg;
    }
  }
  Chain chain(files, chainRegion);
  auto found = chain.Profile(chosen);
  if (!found) return base::Err(found.error());
  if (!*found) {
    if (name.empty() && !files.Profile(chosen))
      return base::Err(base::Error("no AWS credentials: AWS_ACCESS_KEY_ID is not set and there is no profile \"default\""));
    return base::Err(base::Errorf("profile %q has no credentials: no keys, role, IAM Identity Center session or "
                                  "credential_process%s",
                                  chosen, named ? "" : ", and AWS_ACCESS_KEY_ID is not set"));
  }
  Config cfg = std::move(**found);
  cfg.Region = chainRegion;
  return cfg;
}

Config StaticConfig(const std::string& accessKeyID, const std::string& secretAccessKey, const std::string& region) {
  Config cfg = resolved("explicit", "", fixed(Credentials{accessKeyID, secretAccessKey, ""}));
  cfg.Region = region.empty() ? ChainRegion(LoadSharedFiles(), "") : region;
  return cfg;
}

namespace {
std::string& credentialProcessUser() {
  static std::string user;
  return user;
}
}  // namespace

void RunCredentialProcessesAs(const std::string& user) { credentialProcessUser() = user; }

std::vector<std::string> CredentialProcessArgv(const std::vector<std::string>& words) {
  const std::string& user = credentialProcessUser();
  if (user.empty()) return words;
  // -H: the user's own home, where such programs keep their state.
  std::vector<std::string> argv = {"/usr/bin/sudo", "-n", "-H", "-u", user, "--"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

base::Result<Credentials> RunCredentialProcess(const std::string& commandLine, base::Duration silence) {
  auto words = SplitCommandLine(commandLine);
  if (!words) return base::Err(words.error());
  if (words->empty()) return base::Err(base::Error("credential_process is empty"));
  const std::string& program = (*words)[0];
  base::SpawnRequest request;
  request.Argv = CredentialProcessArgv(*words);
  request.Stdout = base::SpawnRequest::Out::kCaptureStdout;  // its messages reach the user
  // It goes when this program goes, with whatever it started.
  request.OwnGroup = true;
  request.SilenceLimit = silence;
  base::SpawnResult run = base::Spawn(request);
  if (!run.Started()) return base::Err(base::Errorf("credential_process: %s: %s", program, base::ErrnoText(run.StartError)));
  if (run.Silent)
    return base::Err(base::Errorf("credential_process %s printed nothing for %s and was stopped", program,
                                  base::DurationString(silence)));
  if (run.Interrupted != 0)
    return base::Err(base::Errorf("credential_process %s was stopped: this program was interrupted", program));
  if (!run.Exited || run.ExitStatus != 0)
    return base::Err(base::Errorf("credential_process %s failed (status %d)", program, run.Exited ? run.ExitStatus : -1));
  if (run.ReadError != 0)
    return base::Err(base::Errorf("credential_process %s: reading its output: %s", program, base::ErrnoText(run.ReadError)));
  auto j = base::ParseJson(run.Output);
  if (!j || !j->is_object()) return base::Err(base::Errorf("credential_process %s printed no JSON object", program));
  if (j->value("Version", 0) != 1)
    return base::Err(base::Errorf("credential_process %s: only Version 1 is understood", program));
  Credentials c{j->value("AccessKeyId", ""), j->value("SecretAccessKey", ""), j->value("SessionToken", "")};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
    return base::Err(base::Errorf("credential_process %s printed no AccessKeyId and SecretAccessKey", program));
  if (std::string exp = j->value("Expiration", ""); !exp.empty()) {
    auto t = ParseTimestamp(exp);
    if (!t) return base::Err(base::Errorf("credential_process %s: unreadable Expiration %q", program, exp));
    c.Expires = *t;
  }
  return c;
}

base::Result<base::Time> ParseTimestamp(std::string_view text) {
  auto bad = [&] { return base::Err(base::Errorf("unreadable time %q", text)); };
  int y, mo, d, h, mi, s;
  char sep;
  std::string str(text);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 || (sep != 'T' && sep != ' '))
    return bad();
  std::string_view rest = std::string_view(str).substr(std::min<std::size_t>(19, str.size()));
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.remove_prefix(i);
  }
  long offset = 0;
  if (rest == "Z" || rest == "UTC" || rest.empty()) {
    offset = 0;
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = std::atoi(std::string(rest.substr(1, 2)).c_str()), om = std::atoi(std::string(rest.substr(4, 2)).c_str());
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  std::time_t secs = ::timegm(&t);
  return base::UnixSeconds(static_cast<std::int64_t>(secs) - offset);
}

base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Err(base::Error("credential_process has an unclosed quote"));
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      inWord = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos) ++j;
        word.push_back(line[j]);
      }
      if (j >= line.size()) return base::Err(base::Error("credential_process has an unclosed quote"));
      i = j;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace ferrowick::aws
