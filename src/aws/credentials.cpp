#include "aws/credentials.h"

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
constexpr int kMaxChain = 8;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string get(const Section& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? "" : it->second;
}

CredentialSource fixed(Credentials c) {
  return [c](const base::Context&) -> base::Result<Credentials> { return c; };
}

base::Result<Credentials> envCredentials() {
  Credentials c{envOr("AWS_ACCESS_KEY_ID"), envOr("AWS_SECRET_ACCESS_KEY"), envOr("AWS_SESSION_TOKEN")};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
    return base::Err(base::Error("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set"));
  return c;
}

CredentialSource assumeRole(CredentialSource source, const Section& profile, const std::string& region) {
  std::string session = get(profile, "role_session_name");
  return AssumeRoleSource(std::move(source), get(profile, "role_arn"),
                          session.empty() ? base::Sprintf("ferrowick-%d", std::time(nullptr)) : session, region,
                          get(profile, "external_id"), get(profile, "duration_seconds"));
}

base::Result<CredentialSource> ssoCredentials(const SharedFiles& files, const Section& profile, const std::string& name) {
  std::string startUrl = get(profile, "sso_start_url"), ssoRegion = get(profile, "sso_region"), cacheKey;
  if (std::string session = get(profile, "sso_session"); !session.empty()) {
    auto s = files.SsoSession(session);
    if (!s) return base::Err(base::Errorf("profile %q names the sso-session %q, which the config file does not have", name, session));
    startUrl = get(*s, "sso_start_url");
    ssoRegion = get(*s, "sso_region");
    cacheKey = session;
  } else {
    cacheKey = startUrl;
  }
  std::string account = get(profile, "sso_account_id"), role = get(profile, "sso_role_name");
  std::string cachePath = HomeDir() + "/.aws/sso/cache/" + Sha1Hex(cacheKey) + ".json";
  return Cached([=](const base::Context& ctx) -> base::Result<Credentials> {
    auto text = base::ReadFile(cachePath);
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

// Runs the command and reads the credentials it prints on standard output.
base::Result<Credentials> runCredentialProcess(const std::string& commandLine) {
  auto words = SplitCommandLine(commandLine);
  if (!words) return base::Err(words.error());
  if (words->empty()) return base::Err(base::Error("credential_process is empty"));
  base::SpawnRequest request;
  request.Argv = *words;
  request.Stdout = base::SpawnRequest::Out::kCaptureStdout;  // its messages reach the user
  base::SpawnResult run = base::Spawn(request);
  if (!run.Started()) return base::Err(base::Errorf("credential_process: %s: %s", (*words)[0], base::ErrnoText(run.StartError)));
  if (!run.Exited || run.ExitStatus != 0)
    return base::Err(base::Errorf("credential_process %s failed (status %d)", (*words)[0],
                                  run.Exited ? run.ExitStatus : -1));
  if (run.ReadError != 0)
    return base::Err(base::Errorf("credential_process %s: reading its output: %s", (*words)[0], base::ErrnoText(run.ReadError)));
  const std::string& out = run.Output;
  auto j = base::ParseJson(out);
  if (!j || !j->is_object()) return base::Err(base::Errorf("credential_process %s printed no JSON object", (*words)[0]));
  if (j->value("Version", 0) != 1)
    return base::Err(base::Errorf("credential_process %s: only Version 1 is understood", (*words)[0]));
  Credentials c{j->value("AccessKeyId", ""), j->value("SecretAccessKey", ""), j->value("SessionToken", "")};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty())
    return base::Err(base::Errorf("credential_process %s printed no AccessKeyId and SecretAccessKey", (*words)[0]));
  if (std::string exp = j->value("Expiration", ""); !exp.empty()) {
    auto t = ParseTimestamp(exp);
    if (!t) return base::Err(base::Errorf("credential_process %s: unreadable Expiration %q", (*words)[0], exp));
    c.Expires = *t;
  }
  return c;
}

base::Result<CredentialSource> profileSource(const SharedFiles& files, const std::string& name, const std::string& region,
                                             int depth) {
  if (depth > kMaxChain) return base::Err(base::Errorf("profile %q: the chain of source profiles is too long", name));
  auto section = files.Profile(name);
  if (!section) return base::Err(base::Errorf("failed to get shared config profile, %s", name));
  const Section& s = *section;
  CredentialSource base;
  std::string source = get(s, "source_profile");
  bool hasKeys = !get(s, "aws_access_key_id").empty() && !get(s, "aws_secret_access_key").empty();
  if (!source.empty() && source != name) {
    auto src = profileSource(files, source, region, depth + 1);
    if (!src) return base::Err(src.error());
    base = *src;
  } else if (hasKeys) {
    base = fixed(Credentials{get(s, "aws_access_key_id"), get(s, "aws_secret_access_key"), get(s, "aws_session_token")});
  } else if (std::string cs = get(s, "credential_source"); !cs.empty()) {
    if (cs != "Environment") return base::Err(base::Errorf("profile %q: credential_source %s is not supported here", name, cs));
    base = [](const base::Context&) { return envCredentials(); };
  } else if (!get(s, "sso_session").empty() || !get(s, "sso_start_url").empty()) {
    auto sso = ssoCredentials(files, s, name);
    if (!sso) return base::Err(sso.error());
    base = *sso;
  } else if (std::string process = get(s, "credential_process"); !process.empty()) {
    base = Cached([process](const base::Context&) { return runCredentialProcess(process); });
  } else if (get(s, "role_arn").empty()) {
    return base::Err(base::Errorf("profile %q has no credentials: no keys, role, IAM Identity Center session or "
                                  "credential_process", name));
  }
  if (!get(s, "role_arn").empty()) {
    if (!base) return base::Err(base::Errorf("profile %q names a role but no source_profile or credential_source", name));
    return assumeRole(base, s, region);
  }
  return base;
}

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
  std::string name = profile.empty() ? envOr("AWS_PROFILE") : profile;
  Config cfg;
  if (name.empty() && envCredentials()) {
    cfg.Region = region.empty() ? ChainRegion(files, "default") : region;
    cfg.Credentials = [](const base::Context&) { return envCredentials(); };
    return cfg;
  }
  if (name.empty()) name = "default";
  if (name == "default" && !files.Profile(name) && envCredentials()) {
    // No default profile on this machine: the environment's keys stand in for it.
    cfg.Region = region.empty() ? ChainRegion(files, name) : region;
    cfg.Credentials = [](const base::Context&) { return envCredentials(); };
    return cfg;
  }
  cfg.Profile = name;
  cfg.Region = region.empty() ? ChainRegion(files, name) : region;
  auto source = profileSource(files, name, cfg.Region, 0);
  if (!source) return base::Err(source.error());
  cfg.Credentials = *source;
  return cfg;
}

Config StaticConfig(const std::string& accessKeyID, const std::string& secretAccessKey, const std::string& region) {
  Config cfg;
  cfg.Region = region.empty() ? ChainRegion(LoadSharedFiles(), "") : region;
  cfg.Credentials = fixed(Credentials{accessKeyID, secretAccessKey, ""});
  return cfg;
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
