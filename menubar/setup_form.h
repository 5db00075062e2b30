// The setup window's logic, apart from its widgets: the form's built-in values
// and texts, the suggestions for a new profile, a stored profile turned into
// form values, the installer's argument lists for the three stages, and the
// reading of the installer's event stream. Only Qt Core; nothing here draws.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace ferrowick::app {

// The two picker entries that are not data, compared by their exact text.
inline const QString kNewVpnProfile = QStringLiteral("New VPN Profile\u2026");
inline const QString kFromAwsProfile = QStringLiteral("From the AWS profile");
inline const QString kUseAwsProfile = QStringLiteral("Use an existing AWS profile");
inline const QString kEnterAccessKey = QStringLiteral("Enter an access key");
inline const QString kNoProfilesFound = QStringLiteral("No profiles found");

// The form's built-in values: the installer's own defaults.
struct SetupDefaults {
  QString vpnProfile = "default";
  QString servicePort = "3000";
  QString healthCheckPath = "/hc";
  QString vpnCidr = "10.100.0.0/24";
  QString idleTimeout = "0";
};

// The regions shown until the program supplies its own list.
const QStringList& BuiltInRegions();

// The deploy identity's quick-create page and the guide's install section.
const QUrl& deployIdentityURL();
const QUrl& guideURL();

// The first-run steps, the ports text under "Also publish", and the cost text.
QString FirstRunStepsText();
QString PortsText();
QString CostText();

// A field's text without blanks and tabs at either end (line breaks stay);
// `fallback` when nothing is left.
QString trimmed(const QString& text, const QString& fallback = {});

// The program's output as lines: trimmed of white space, split at line
// feeds, empty lines dropped.
QStringList outputLines(const QString& output);

// What a new profile is offered, given the names of the installed profiles.
struct NewProfileSuggestion {
  QString name;
  // Only with at least one installed profile: the subnet, and the hostname cleared.
  std::optional<QString> vpnCidr;
};
// With nothing installed the name typed so far stays (or "default" when the
// field is empty). Otherwise "default" when no profile has that name, else the
// first free "profile2", "profile3", …; the subnet is 10.(100+10·n).0.0/24,
// not range-checked.
NewProfileSuggestion SuggestNewProfile(const QStringList& installedNames, const QString& typedName);

// A stored settings.json as the form shows it.
struct StoredForm {
  QString region;
  QString stackName;
  QString domainName;
  QString port;  // "3000" when published on 443, else "3000:8443" (also "8080:8080")
  QString healthPath;
  QString vpnCidr;
  QString alarmEmail;
  QString tcpPorts;  // joined with ", "
  QString allowFrom;  // joined with ", "; empty: everyone
  QString idleTimeout;
  bool supervise = false;
  QString awsProfile;  // empty: leave the credential choice alone
};
// Nothing when the text is not a JSON object.
std::optional<StoredForm> FormFromSettings(const QByteArray& json);

// The name to select after the region list is rebuilt: `wanted` when the list
// has it, else "From the AWS profile".
QString RegionToSelect(const QStringList& items, const QString& wanted);
// The region list from the program's "regions" output: nothing when it gave
// fewer than two names (the current list then stays).
std::optional<QStringList> RegionsFromOutput(const QString& output);
// The stack name after a lookup: a name already in the field always stays.
QString StackNameAfterLookup(const QString& current, const QString& derived);

// The derived stack name as a new profile is offered it: when an installed
// profile already deploys a stack of that name, "-" and the new profile's
// name ("_" written as "-") are appended, so that the two stay apart.
QString StackNameForNewProfile(const QString& derived, const QStringList& installedStacks, const QString& profileName);

// A hostname the window lets through: it contains a dot, and does not begin
// or end with one.
bool HostnameAcceptable(const QString& hostname);

// The form's answers, as the pipeline reads them.
struct InstallForm {
  bool accessKeyMode = false;
  QString awsProfile;  // the selected title of the profile list; empty when none
  QString accessKeyId;
  QString secretAccessKey;
  QString region;  // empty for "From the AWS profile"
  bool newProfile = false;
  QString vpnProfile;
  QString stack;
  QString domain;
  QString port;
  QString tcpPorts;
  QString allowFrom;  // empty: everyone
  QString healthPath;
  QString vpnCidr;
  QString idleTimeout;
  QString alarmEmail;
  bool supervise = false;
};

// The deployment stage's arguments. A lone service port is sent as published
// on 443, as the form's own text promises. A new profile gets an empty
// --interface (the installer picks a free one); an installed profile always
// gets --tcp-ports, --alarm-email and --supervise (empty or "=false" when
// the form has none), and --allow-from (everyone when the field is blank),
// since a flag left out keeps the stored value. The
// secret access key is never among them: it goes to the child's environment
// (`SecretEnvironment`).
QStringList DeployArguments(const InstallForm& form, const QString& settingsPath);
// FERROWICK_SECRET_ACCESS_KEY for the deployment stage in access-key mode;
// nothing otherwise.
std::optional<std::pair<QString, QString>> SecretEnvironment(const InstallForm& form);
// The finish stage's arguments (no credentials in access-key mode).
QStringList FinishArguments(const InstallForm& form, const QString& settingsPath);
// The root stage's shell command line, each word quoted.
QString RootStageCommandLine(const QString& binary, const QString& settingsPath);

// The file the three stages share: in the user's own temporary directory
// when only the user can write there (macOS gives each user one), else in a
// directory of the user's own under it, made with mode 0700 and checked, so
// that no other local user can put settings in the root stage's way.
QString SettingsFilePath();

// Cuts the installer's output into lines as it arrives in chunks. Bytes are
// kept until their line is complete, so a character split between two reads
// is joined again; a complete line that is not UTF-8 is dropped.
class LineBuffer {
 public:
  // The lines that `chunk` completes, in order, without their line feeds.
  QStringList feed(const QByteArray& chunk);
  // What has been received but not yet ended by a line feed.
  const QByteArray& pending() const { return pending_; }

 private:
  QByteArray pending_;
};

// One line of installer output as the log shows it: an event rendered by its
// kind ("▸ ", "  ✓ ", "  ! ", "  ✗ ", two blanks for any other), nothing for
// the result event or an empty line, any other line unchanged.
std::optional<QString> RenderEvent(const QString& line);

}  // namespace ferrowick::app
