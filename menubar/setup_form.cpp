/*
 * Holds the logic of the setup form without any widgets: its texts, its suggestions, and the
 * translation between the form, the stored settings and the installer's command line.
 * FormFromSettings fills a form from stored JSON, and DeployArguments turns a form back into
 * flags, so the two must agree on how ports are written. DeployArguments, RootStageCommandLine and
 * FinishArguments build the calls for the stages deploy, root and finish, each taking the path of
 * a settings file. LineBuffer cuts the bytes it is fed into lines, and RenderEvent turns one line
 * into text for display.
 */
#include "setup_form.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "model.h"

namespace ferrowick::app {

// A fixed list, built on the first call and shared afterwards, so the reference stays valid for
// the life of the process.
const QStringList& BuiltInRegions() {
  static const QStringList regions = {
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",   "ca-west-1",
      "sa-east-1",      "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-central-2",
      "eu-north-1",     "eu-south-1",     "eu-south-2",     "af-south-1",     "il-central-1",   "me-central-1",
      "me-south-1",     "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
      "ap-southeast-4", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-east-1"};
  return regions;
}

// The template's address is a parameter inside another address, so it is percent-encoded: its
// "://" becomes "%3A%2F%2F". The result is parsed as already encoded, which keeps those escapes
// from being encoded a second time.
const QUrl& deployIdentityURL() {
  static const QUrl url = [] {
    const QByteArray templateUrl = "https://ferrowick-releases.s3.amazonaws.com/launch/deploy-role.yaml";
    return QUrl::fromEncoded("https://console.aws.amazon.com/cloudformation/home?region=us-east-1"
                             "#/stacks/create/review?templateURL=" +
                                 QUrl::toPercentEncoding(QString::fromLatin1(templateUrl)) +
                                 "&stackName=ferrowick-deploy-role",
                             QUrl::StrictMode);
  }();
  return url;
}

const QUrl& guideURL() {
  static const QUrl url("https://ferrowick.quenby.dev/guide#install");
  return url;
}

// The paragraphs are separate list items joined by a blank line. The monthly cost is also quoted
// in CostText, so a change to the figure belongs in both.
QString FirstRunStepsText() {
  return QStringList{
      "1.  Create the AWS identity this installs with. The button below opens CloudFormation in your own account: "
      "type the domains you publish under (example.com; several separated by commas) and create the stack. It makes "
      "two IAM users \u2014 one that installs, and a narrower one the app runs as afterwards \u2014 and the role "
      "CloudFormation builds your gateway with, so neither user's key can make IAM users or give any role more than the gateway needs. "
      "Then open the installing user in IAM, create an access key, and paste the two values below \u2014 or pick an "
      "AWS profile you already have. To publish under another domain later, update the ferrowick-deploy-role stack "
      "in CloudFormation and add the domain to its PublishDomains parameter.",
      "2.  You need a public Route53 hosted zone for the domain you will serve from: example.com if the hostname will "
      "be updates.example.com. This never creates or deletes a zone. The hostname needs three labels, and it is "
      "repointed rather than refused if it already exists.",
      "3.  Fill in the form. Region is a list, and the stack name fills itself in from your account and region once "
      "both are known.",
      "4.  Press Install. macOS asks for your password once, for the tunnel configuration, the private key and the "
      "narrow sudoers rule that lets the menu bar switch the tunnel without asking again.",
      "5.  It finishes by proving the path: tunnel up, gateway answers, load balancer healthy, hostname returns 200. "
      "If a step fails it says which.",
      "The credentials you type are used once, to mint the app's own key, which is kept in your login Keychain. "
      "Roughly USD 39/month of AWS, in your account, and the switch in the menu bar decides whether the world can "
      "reach you."}
      .join("\n\n");
}

// The last sentence describes what portArgument does with a lone port; the wording and that
// function have to change together.
QString PortsText() {
  return "Ports are written local:published \u2014 the port here first, the port the hostname answers on second. "
         "5432 publishes 5432 under its own name. 3000:8080 reaches port 3000 on this Mac and answers as 8080 on the "
         "hostname. The service above follows the same rule: 3000 is HTTPS on 443, and 3000:8443 publishes it on 8443 "
         "instead.";
}

QString CostText() {
  return "Deploys AWS resources into your own account that cost roughly USD 39/month. The VPC, subnets and Route53 "
         "zone are found automatically. You will be asked to authorise one privileged step, which writes the tunnel "
         "configuration, the sudoers rule and \u2014 if the box above is ticked \u2014 the supervisor.\n\n"
         "A second VPN profile is a second deployment on this Mac: give it its own name and its own tunnel subnet, "
         "and it gets its own interface, its own stack and its own switch in the menu. An idle timeout above 0 "
         "switches the gateway off after that many minutes with no traffic, and the app wakes it again when you "
         "connect \u2014 cheaper, at the cost of about two minutes on the first connection of the day.";
}

// Strips only spaces and tabs, unlike QString::trimmed, which also removes line breaks. A text
// with nothing else in it gives the fallback, so " \t" with fallback "0" becomes "0".
QString trimmed(const QString& text, const QString& fallback) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin == end) return fallback;
  return text.mid(begin, end - begin);
}

QStringList outputLines(const QString& output) {
  // Trimming first removes the final line break, and empty lines in the middle are skipped, so the
  // size of the result can be used as a count of lines.
  return output.trimmed().split('\n', Qt::SkipEmptyParts);
}

// Proposes a name and a subnet for one more profile. With none installed, the typed name is kept
// and no subnet is suggested. Otherwise the name is the first free one of "default", "profile2",
// "profile3" and so on, and the subnet follows from the number installed.
NewProfileSuggestion SuggestNewProfile(const QStringList& installedNames, const QString& typedName) {
  const qsizetype n = installedNames.size();
  if (n == 0) return {typedName.isEmpty() ? SetupDefaults{}.vpnProfile : typedName, std::nullopt};
  QString name = "default";
  for (int i = 2; installedNames.contains(name); ++i) name = "profile" + QString::number(i);
  return {name, "10." + QString::number(100 + 10 * n) + ".0.0/24"};
}

namespace {

// A missing key and a value of another type both read as empty text, so one odd value in the
// settings blanks its own field and does not lose the whole form.
QString textOf(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

}  // namespace

std::optional<StoredForm> FormFromSettings(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  StoredForm f;
  f.region = textOf(o, "region");
  f.stackName = textOf(o, "stackName");
  f.domainName = textOf(o, "domainName");
  const QString service = textOf(o, "servicePort"), published = textOf(o, "publishedPort");
  // A lone port is published on 443 when the form is sent (`DeployArguments`),
  // so any other publication is shown in full, even one on the service's own
  // port: shown alone it would move to 443 at the next install.
  f.port = service;
  // Service 3000 published on 443 shows as "3000", on 8443 as "3000:8443", and on 3000 as
  // "3000:3000".
  if (!published.isEmpty() && published != "443") f.port += ":" + published;
  f.healthPath = textOf(o, "healthCheckPath");
  f.vpnCidr = textOf(o, "vpnCidr");
  f.alarmEmail = textOf(o, "alarmEmail");
  const QJsonValue ports = o.value("tcpPorts");
  if (ports.isArray()) {
    QStringList list;
    // One element that is not text discards the whole list: showing the rest would present a
    // shortened list as the stored one.
    bool allText = true;
    for (const QJsonValue& p : ports.toArray()) {
      if (!p.isString()) allText = false;
      list.append(p.toString());
    }
    if (allText) f.tcpPorts = list.join(", ");
  }
  const QJsonValue allow = o.value("allowFrom");
  if (allow.isArray()) {
    QStringList list;
    bool allText = true;
    for (const QJsonValue& n : allow.toArray()) {
      if (!n.isString()) allText = false;
      list.append(n.toString());
    }
    if (allText) f.allowFrom = list.join(", ");
  }
  // An integer: a JSON number without a fractional part.
  const QJsonValue idle = o.value("idleTimeoutMinutes");
  const double minutes = idle.toDouble();
  // 30 and 30.0 show as "30"; 30.5, the text "30" and a missing key show as "0".
  f.idleTimeout = idle.isDouble() && minutes == static_cast<double>(static_cast<qint64>(minutes))
                      ? QString::number(static_cast<qint64>(minutes))
                      : QString("0");
  f.supervise = o.value("supervise").isBool() && o.value("supervise").toBool();
  f.awsProfile = textOf(o, "profile");
  return f;
}

QString RegionToSelect(const QStringList& items, const QString& wanted) {
  // A region the list does not offer cannot be selected, so it falls back to the entry
  // kFromAwsProfile.
  if (!wanted.isEmpty() && items.contains(wanted)) return wanted;
  return kFromAwsProfile;
}

std::optional<QStringList> RegionsFromOutput(const QString& output) {
  const QStringList lines = outputLines(output);
  // A list needs at least two lines. Empty output or a single line, such as a one-line message,
  // gives nothing, so the caller can tell it from a list.
  if (lines.size() < 2) return std::nullopt;
  return lines;
}

QString StackNameAfterLookup(const QString& current, const QString& derived) {
  // A name already in the field wins over the derived one, so a lookup that finishes late does not
  // overwrite what is there.
  if (!current.isEmpty() || derived.isEmpty()) return current;
  return derived;
}

// Keeps a new profile from being given the stack of an installed one. If "gw-east" is taken and
// the profile is "my_home", the result is "gw-east-my-home"; a derived name that is free, or
// empty, is returned unchanged.
QString StackNameForNewProfile(const QString& derived, const QStringList& installedStacks, const QString& profileName) {
  if (derived.isEmpty() || !installedStacks.contains(derived)) return derived;
  // A stack name holds letters, digits and hyphens; a profile name may also hold "_".
  QString suffix = trimmed(profileName, SetupDefaults{}.vpnProfile);
  suffix.replace('_', '-');
  return derived + "-" + suffix;
}

bool HostnameAcceptable(const QString& hostname) {
  // Asks only for a dot that is not at either end: updates.example.com passes, while localhost,
  // .example.com and example.com. do not. The number of labels is not checked.
  return hostname.contains('.') && !hostname.startsWith('.') && !hostname.endsWith('.');
}

namespace {

// The tunnel addresses a new profile's own subnet implies (gateway .1, this
// machine .2), when the subnet is an IPv4 network other than the built-in
// one: the installer would otherwise keep the built-in addresses, which lie
// outside it.
std::optional<std::pair<QString, QString>> addressesIn(const QString& cidr) {
  const QString network = cidr.trimmed();
  // Nothing here means that DeployArguments sends no address flags. That holds for the built-in
  // subnet and equally for text that is not a usable network.
  if (network == SetupDefaults{}.vpnCidr) return std::nullopt;
  const QStringList parts = network.split('/');
  if (parts.size() != 2) return std::nullopt;
  bool ok = false;
  const int bits = parts[1].toInt(&ok);
  // The lower bound also keeps the shift below in range: shifting a 32-bit value by 32 is
  // undefined, and with at least 1 bit the shift is at most 31.
  if (!ok || bits < 1 || bits > 29) return std::nullopt;
  const QStringList octets = parts[0].split('.');
  if (octets.size() != 4) return std::nullopt;
  quint32 address = 0;
  for (const QString& o : octets) {
    const int v = o.toInt(&ok);
    if (!ok || v < 0 || v > 255) return std::nullopt;
    // The first octet ends up in the highest byte, so adding 1 or 2 to the number counts up from
    // the last octet.
    address = address << 8 | static_cast<quint32>(v);
  }
  const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
  if ((address & ~mask) != 0) return std::nullopt;
  auto text = [](quint32 a) {
    return QString("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 255).arg((a >> 8) & 255).arg(a & 255);
  };
  return std::pair{text(address + 2), text(address + 1)};
}

// The form writes a service on 3000 published on 443 as "3000", while the
// installer reads a lone port as published on itself: a lone port goes to it
// with ":443" added. A local:published pair goes as typed.
QString portArgument(const QString& port) {
  // "3000" becomes "3000:443", while "3000:8080" and an empty field are returned untouched. This
  // is the counterpart of the port text built in FormFromSettings.
  const QString lone = trimmed(port);
  if (lone.isEmpty() || lone.contains(':')) return port;
  return lone + ":443";
}

QString profileOrDefault(const InstallForm& form) { return form.awsProfile.isEmpty() ? "default" : form.awsProfile; }

}  // namespace

// Builds the argument list of the deploy stage. Each element reaches the program as its own
// argument, so values need no quoting and an empty string is a real, empty value. Leaving a flag
// out and sending it empty mean different things to the installer, which is why most optional
// fields below have separate cases for new and installed profiles.
QStringList DeployArguments(const InstallForm& form, const QString& settingsPath) {
  QStringList a = {"install", "--json", "--non-interactive", "--settings", settingsPath};
  a << "--vpn-profile" << trimmed(form.vpnProfile, "default");
  // A new profile is told an empty interface, so that the installer picks
  // the next free one; left out, it keeps the built-in wg0, which an
  // installed profile may already hold.
  if (form.newProfile) a << "--interface" << "";
  a << "--domain" << trimmed(form.domain);
  a << "--port" << portArgument(form.port);
  a << "--health-path" << form.healthPath;
  a << "--idle-timeout" << trimmed(form.idleTimeout, "0");
  // A blank stack name is left out even for an installed profile, so the installer keeps the
  // stored one; a blank subnet and region are treated the same way.
  if (!trimmed(form.stack).isEmpty()) a << "--stack" << form.stack;
  // The installer keeps a stored value whose flag is not given, so for an
  // installed profile an emptied field is sent empty: that clears it.
  const bool clearable = !form.newProfile;
  if (!trimmed(form.tcpPorts).isEmpty()) {
    a << "--tcp-ports" << form.tcpPorts;
  } else if (clearable) {
    a << "--tcp-ports" << "";
  }
  // A blank field is everyone, which an installed profile is told outright.
  if (!trimmed(form.allowFrom).isEmpty()) {
    a << "--allow-from" << form.allowFrom;
  } else if (clearable) {
    a << "--allow-from" << "0.0.0.0/0,::/0";
  }
  if (!trimmed(form.vpnCidr).isEmpty()) {
    a << "--vpn-cidr" << form.vpnCidr;
    // Only a new profile gets addresses worked out from its subnet. For an installed one the flags
    // are left out, so its stored addresses stay as they are.
    if (form.newProfile) {
      if (auto addresses = addressesIn(form.vpnCidr)) a << "--client-ip" << addresses->first << "--gateway-ip" << addresses->second;
    }
  }
  if (!form.region.isEmpty()) a << "--region" << form.region;
  if (!form.alarmEmail.trimmed().isEmpty()) {
    a << "--alarm-email" << form.alarmEmail;
  } else if (clearable) {
    a << "--alarm-email" << "";
  }
  if (form.supervise) {
    a << "--supervise";
  } else if (clearable) {
    // Leaving the flag out would keep a stored "true", so unticking the box on an installed
    // profile has to be said explicitly.
    a << "--supervise=false";
  }
  if (form.accessKeyMode) {
    // Only the key's id goes on the command line. Arguments can show up in process listings, so
    // the secret half is handed over separately by SecretEnvironment.
    a << "--access-key-id" << form.accessKeyId;
  } else {
    a << "--profile" << profileOrDefault(form);
  }
  a << "--stage" << "deploy";
  return a;
}

// The name and value of the environment variable that carries the secret key, to be set for the
// installer's process. With an AWS profile there is no typed secret, and nothing is returned.
std::optional<std::pair<QString, QString>> SecretEnvironment(const InstallForm& form) {
  if (!form.accessKeyMode) return std::nullopt;
  return std::pair{QString("FERROWICK_SECRET_ACCESS_KEY"), form.secretAccessKey};
}

QStringList FinishArguments(const InstallForm& form, const QString& settingsPath) {
  QStringList a = {"install", "--json", "--non-interactive", "--stage", "finish", "--settings", settingsPath,
                   "--login-item", "--vpn-profile", trimmed(form.vpnProfile, "default")};
  // An unticked box sends nothing at this stage; the explicit "--supervise=false" belongs to the
  // deploy stage.
  if (form.supervise) a << "--supervise";
  // In access key mode neither a profile nor the typed key is passed at this stage.
  if (!form.accessKeyMode) a << "--profile" << profileOrDefault(form);
  return a;
}

// Unlike the two argument lists, this is one line of text for a shell to split, so both paths are
// quoted. A space in the settings path would otherwise cut it into two words.
QString RootStageCommandLine(const QString& binary, const QString& settingsPath) {
  return shellQuote(binary) + " install --stage root --settings " + shellQuote(settingsPath);
}

namespace {

// A directory that only this user can write to, and that is not a link.
bool privateDirectory(const QString& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link to a directory fails the S_ISDIR test below instead
  // of being judged by its target.
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  // The mask 022 is write permission for group and others: 0755 and 0700 pass, 0775 and a shared
  // 1777 do not. Read permission is not tested.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

}  // namespace

QString SettingsFilePath() {
  // The path is worked out once per process and then kept, so that every stage given this path
  // names the same file, even where the directory has a random name.
  static const QString path = [] {
    QString dir = QDir::tempPath();
    if (!privateDirectory(dir)) {
      // A shared /tmp: a directory of our own inside it, made now or made by
      // an earlier run, and refused when anyone else could have made it.
      const QString own = dir + "/ferrowick-" + QString::number(::getuid());
      ::mkdir(QFile::encodeName(own).constData(), 0700);
      // The result of mkdir is not needed: it fails when the directory is already there, and this
      // check decides on the owner and mode in either case. For user 501 under /tmp the directory
      // is /tmp/ferrowick-501.
      if (privateDirectory(own)) {
        dir = own;
      } else {
        // Never the shared directory itself: another user could lay the
        // file there first, and root reads it. The home is the user's own.
        QByteArray pattern = QFile::encodeName(dir + "/ferrowick-XXXXXX");
        // mkdtemp makes a fresh directory with mode 0700 and writes its random name into pattern,
        // which is why pattern is decoded only on success.
        dir = ::mkdtemp(pattern.data()) != nullptr ? QFile::decodeName(pattern) : QDir::homePath();
      }
    }
    return dir + "/ferrow-setup.json";
  }();
  return path;
}

// Takes bytes in pieces of any size and returns the lines completed so far. "ab\ncd" gives "ab"
// and keeps "cd"; a following "e\n" gives "cde". Text after the last line break stays in pending_
// until a later call completes it.
QStringList LineBuffer::feed(const QByteArray& chunk) {
  pending_.append(chunk);
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype end; (end = pending_.indexOf('\n', start)) >= 0; start = end + 1) {
    // Lines are cut as bytes and decoded afterwards, so a character split between two chunks is
    // whole again by then. The byte for a line break never occurs inside a multi-byte UTF-8
    // character.
    const QByteArray bytes = pending_.mid(start, end - start);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString line = decoder(bytes);
    // A line that is not valid UTF-8 is dropped, and the lines around it are still returned.
    if (!decoder.hasError()) lines.append(line);
  }
  pending_.remove(0, start);
  return lines;
}

// Turns one line of installer output into display text, or nothing when there is nothing to show.
// An object with a text "kind" is an event; other lines, including JSON without such a kind, are
// shown as they came, so plain messages are not lost.
std::optional<QString> RenderEvent(const QString& line) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
  if (error.error == QJsonParseError::NoError && doc.isObject() && doc.object().value("kind").isString()) {
    const QJsonObject event = doc.object();
    const QString kind = event.value("kind").toString();
    const QString message = event.value("message").isString() ? event.value("message").toString() : QString();
    if (kind == "step") return "\u25b8 " + message;
    if (kind == "done") return "  \u2713 " + message;
    if (kind == "warn") return "  ! " + message;
    if (kind == "fail") return "  \u2717 " + message;
    // A "result" event is not shown to the user, whereas a kind unknown here still appears as an
    // indented message.
    if (kind == "result") return std::nullopt;
    return "  " + message;
  }
  if (line.isEmpty()) return std::nullopt;
  return line;
}

}  // namespace ferrowick::app
