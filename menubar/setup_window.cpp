/*
 * Lays out the setup form, fills it from the installer binary's answers and the stored profiles,
 * and drives an installation from it. The region and stack name lookups run on the global thread
 * pool and hand their output back to the GUI thread, where the widgets are touched. An
 * installation goes through deployment, a privileged step and verification, each started by the
 * success of the one before, with the file at env_.settingsPath shared between them. stopRun ends
 * a run in success and failure alike and unlocks the form. The alive_ flag is shared with the
 * callbacks, so that one arriving after the window's end does nothing.
 */
#include "setup_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPalette>
#include <QProcessEnvironment>
#include <QScreen>
#include <QScrollBar>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ferrowick::app {

// Leaves 80 pixels of the visible height free and keeps the result between 420 and 660: a height
// of 600 gives 520, 450 gives 420 rather than 370, and 1000 gives 660 rather than 920. With no
// screen known, the 820 is capped as well, so the answer is 660.
int SetupWindowHeight(std::optional<int> visible) {
  const int height = visible ? std::max(*visible - 80, 420) : 820;
  return std::min(height, 660);
}

namespace {

QLabel* heading(const QString& text) {
  auto* label = new QLabel(text);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSize(13);
  label->setFont(font);
  return label;
}

// A wrapping label in the small secondary style of the explanations.
QLabel* note(const QString& text, int width = 0) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSize(11);
  label->setFont(font);
  QPalette palette = label->palette();
  // The dimmed colour comes from the label's own palette instead of a fixed value, so it suits the
  // theme in use when the label is made.
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  if (width > 0) {
    // Wrapped text in a scrolling form: the label keeps the height its lines
    // need, and the form grows instead of squeezing it.
    label->setFixedWidth(width);
    // Asked only after the font and the width are set, since both decide where the lines break. A
    // longer text or a larger font set later would still have this minimum.
    label->setMinimumHeight(label->heightForWidth(width));
  }
  return label;
}

QWidget* spacer(int height) {
  auto* w = new QWidget;
  w->setFixedHeight(height);
  return w;
}

QLineEdit* field(const QString& text, const QString& placeholder = {}) {
  auto* f = new QLineEdit(text);
  f->setPlaceholderText(placeholder);
  return f;
}

// The selected title of a picker; `fallback` when nothing is selected.
QString selectedTitle(const QComboBox* box, const QString& fallback = {}) {
  return box->currentIndex() < 0 ? fallback : box->currentText();
}

// Gives -1 when no entry has the title. Passed on to setCurrentIndex, that leaves the box with
// nothing selected, so a caller that wants to keep the present choice has to test for it, as
// loadSettings does.
int exactIndex(const QComboBox* box, const QString& title) {
  return box->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void defaultRelaunch() {
#ifdef Q_OS_MACOS
  // The executable of a macOS application lies in X.app/Contents/MacOS, so two levels up is X.app
  // itself, which is what "open" expects.
  const QString bundle = QDir(QCoreApplication::applicationDirPath() + "/../..").absolutePath();
  // Without -n, "open" would bring the running instance to the front instead of starting a second
  // one, and that instance quits just below.
  QProcess::startDetached("/usr/bin/open", {"-n", bundle});
#else
  QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
#endif
  QCoreApplication::quit();
}

}  // namespace

SetupWindowController::SetupWindowController(SetupEnvironment environment, QWidget* parent)
    : QWidget(parent, Qt::Window), env_(std::move(environment)) {
  // The fallbacks fill only what the caller left unset. They have to come before the rest of the
  // constructor, which already calls screenHeight for the window's size and installedProfiles for
  // the first-run section.
  if (!env_.installedProfiles) {
    env_.installedProfiles = [platform = env_.platform] { return installed(platform); };
  }
  if (!env_.openUrl) env_.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!env_.relaunch) env_.relaunch = defaultRelaunch;
  if (env_.settingsPath.isEmpty()) env_.settingsPath = SettingsFilePath();
  if (!env_.screenHeight) {
    env_.screenHeight = []() -> std::optional<int> {
      if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry().height();
      return std::nullopt;
    };
  }

  // The window.
  setWindowTitle("Ferrowick Setup");
  resize(660, SetupWindowHeight(env_.screenHeight()));
  setMinimumSize(620, 420);
  // Comes after the resize because rect() has to have the final size for the window to be centred.
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
  // The constructor waits for this command, and for the one in loadProfiles; the region and stack
  // name lookups do not hold it up.
  subtitle = note(runCommand(env_.binary(), {"version"}).output.trimmed());

  // The controls with their initial content.
  const SetupDefaults defaults;
  credentialMode = new QComboBox;
  credentialMode->addItems({kUseAwsProfile, kEnterAccessKey});
  profileField = new QComboBox;
  accessKeyField = field("");
  secretKeyField = field("");
  secretKeyField->setEchoMode(QLineEdit::Password);
  regionPicker = new QComboBox;
  regionPicker->addItem(kFromAwsProfile);
  regionPicker->insertSeparator(1);
  regionPicker->addItems(BuiltInRegions());
  vpnProfilePicker = new QComboBox;
  vpnProfileField = field(defaults.vpnProfile, "a name for this deployment, e.g. lab");
  stackField = field("", "ferrowick-<account-id>-<region>");
  domainField = field("", "updates.example.com");
  portField = field(defaults.servicePort, "3000, or 3000:8443 to publish it elsewhere");
  tcpPortsField = field("", "optional, up to 10: 5432, 3000:8080");
  allowFromField = field("", "everyone; or networks: 198.51.100.0/24, 2001:db8::/32");
  healthPathField = field(defaults.healthCheckPath);
  vpnCidrField = field(defaults.vpnCidr);
  idleTimeoutField = field(defaults.idleTimeout);
  alarmEmailField = field("", "optional");
  superviseCheckbox = new QCheckBox("Reconnect this profile at login and after a reboot");
  // activated reports only choices made by the user. Code that changes a picker with
  // setCurrentIndex therefore has to call the matching handler itself, as loadProfiles,
  // loadVpnProfiles and loadSettings do.
  QObject::connect(credentialMode, &QComboBox::activated, this, [this] { credentialModeChanged(); });
  QObject::connect(vpnProfilePicker, &QComboBox::activated, this, [this] { vpnProfileChanged(); });
  QObject::connect(regionPicker, &QComboBox::activated, this, [this] { regionChanged(); });

  // The main column.
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  column->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(subtitle);
  // The section is built only when no profile is installed; with one installed, firstRun is not
  // assigned here, so code using it has to allow for that.
  if (installedProfiles().isEmpty()) {
    firstRun = new QWidget;
    auto* section = new QVBoxLayout(firstRun);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(10);
    section->addWidget(heading("First time here"));
    section->addWidget(note(FirstRunStepsText(), 570));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* identity = new QPushButton("Create the deploy identity");
    auto* guide = new QPushButton("Open the guide");
    QObject::connect(identity, &QPushButton::clicked, this, [this] { openDeployIdentity(); });
    QObject::connect(guide, &QPushButton::clicked, this, [this] { openGuide(); });
    buttons->addWidget(identity);
    buttons->addWidget(guide);
    buttons->addStretch();
    section->addLayout(buttons);
    section->addWidget(spacer(4));
    column->addWidget(firstRun);
  }
  column->addWidget(heading("AWS credentials"));
  column->addWidget(credentialMode);
  // The order matters: credentialModeChanged shows and hides these rows by index, 0 for the
  // profile and 1 and 2 for the access key.
  credentialRows_ = {labelled("Profile", profileField), labelled("Access key id", accessKeyField),
                     labelled("Secret access key", secretKeyField)};
  for (QWidget* row : credentialRows_) column->addWidget(row);
  column->addWidget(labelled("Region", regionPicker));
  column->addWidget(spacer(4));
  column->addWidget(heading("Deployment"));
  column->addWidget(labelled("VPN profile", vpnProfilePicker));
  column->addWidget(labelled("Name", vpnProfileField));
  column->addWidget(labelled("Stack name", stackField));
  column->addWidget(labelled("Public hostname", domainField));
  column->addWidget(labelled("Service port", portField));
  column->addWidget(labelled("Also publish", tcpPortsField));
  column->addWidget(labelled("", note(PortsText(), 420)));
  column->addWidget(labelled("Open to", allowFromField));
  column->addWidget(labelled("Health check path", healthPathField));
  column->addWidget(labelled("Tunnel subnet", vpnCidrField));
  column->addWidget(labelled("Idle timeout (min)", idleTimeoutField));
  column->addWidget(labelled("Notify on failure", alarmEmailField));
  column->addWidget(labelled("", superviseCheckbox));

  // The form: the column and the cost text, in a scroll area as wide as the window.
  auto* form = new QWidget;
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setSpacing(14);
  formLayout->setContentsMargins(20, 20, 20, 10);
  formLayout->addLayout(column);
  formLayout->addWidget(note(CostText(), 570));
  formLayout->addStretch();
  formScroll = new QScrollArea;
  formScroll->setWidget(form);
  formScroll->setWidgetResizable(true);
  formScroll->setFrameShape(QFrame::NoFrame);
  formScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  formScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  formScroll->setMinimumHeight(0);

  // The log and the bottom bar.
  logView = new QPlainTextEdit;
  logView->setReadOnly(true);
  // The log can be selected and copied, from the keyboard too.
  logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(11);
  logView->setFont(mono);
  logView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logView->hide();
  progress = new QProgressBar;
  progress->setRange(0, 0);  // a busy indicator
  progress->setTextVisible(false);
  progress->setFixedWidth(60);
  progress->hide();
  statusLabel = new QLabel;
  installButton = new QPushButton("Deploy CloudFormation");
  installButton->setDefault(true);
  // A default button answers the Return key by itself only inside a QDialog. This window is a
  // plain QWidget, so the shortcut does that work.
  installButton->setShortcut(QKeySequence(Qt::Key_Return));
  QObject::connect(installButton, &QPushButton::clicked, this, [this] { startInstall(); });

  auto* content = new QVBoxLayout(this);
  content->setContentsMargins(0, 0, 0, 20);
  content->setSpacing(12);
  // With the only stretch factor in this layout, the form takes the spare height and gives it up
  // again when the log appears below it.
  content->addWidget(formScroll, 1);
  auto* logRow = new QHBoxLayout;
  logRow->setContentsMargins(20, 0, 20, 0);
  logRow->addWidget(logView);
  content->addLayout(logRow);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(20, 0, 20, 0);
  bar->setSpacing(8);
  bar->addWidget(progress);
  bar->addWidget(statusLabel);
  bar->addStretch(1);
  bar->addWidget(installButton);
  content->addLayout(bar);

  // The profiles are loaded before the VPN profiles because choosing a VPN profile relies on them:
  // loadSettings looks up the stored AWS profile in profileField, and the stack name lookup asks
  // awsProfileInUse. All handlers need the widgets above to exist.
  credentialModeChanged();
  loadProfiles();
  loadVpnProfiles();
  refreshRegions();
  // The one answer that has no default.
  domainField->setFocus();
}

// The callbacks hold their own copy of the pointer, so the flag outlives the window and can still
// tell them that it is gone.
SetupWindowController::~SetupWindowController() { *alive_ = false; }

// Puts a title and its control in one row with fixed widths, so that the columns line up. 140 + 10
// + 420 makes 570, the width given to the notes outside a row, and fits the 580 that the smallest
// window of 620 leaves between its margins. A note placed in a row has to be made for 420, or its
// minimum height is worked out for the wrong width.
QWidget* SetupWindowController::labelled(const QString& title, QWidget* control) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* label = new QLabel(title);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setFixedWidth(140);
  control->setFixedWidth(420);
  layout->addWidget(label);
  layout->addWidget(control);
  layout->addStretch();
  return row;
}

// Asked anew on each call and not kept, so the answer can change between two calls.
QList<Tunnel> SetupWindowController::installedProfiles() const { return env_.installedProfiles(); }

// Runs `work` on a pool thread and `done` with its result on the GUI thread. `work` must capture
// what it needs by value and leave the window and its widgets alone, since the window may be
// destroyed while it runs. Several calls may overlap, and their results can arrive in a different
// order from their start.
void SetupWindowController::inBackground(std::function<QString()> work, std::function<void(const QString&)> done) {
  ++inFlight_;
  QThreadPool::globalInstance()->start([this, alive = alive_, work = std::move(work), done = std::move(done)] {
    QString result = work();
    // Posted to qApp and not to the window, which may no longer exist at this point. The queued
    // call runs on the GUI thread, as the window's destruction does, so the flag cannot change
    // between the test and the use of the members.
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, done, result] {
          if (!*alive) return;
          --inFlight_;
          done(result);
        },
        Qt::QueuedConnection);
  });
}

// The AWS profile for the region and stack name lookups. In access-key mode these use "default";
// the keys typed into the form play no part in them.
QString SetupWindowController::awsProfileInUse() const {
  if (credentialMode->currentIndex() == 0) return selectedTitle(profileField, "default");
  return "default";
}

void SetupWindowController::credentialModeChanged() {
  const bool useProfile = credentialMode->currentIndex() == 0;
  credentialRows_[0]->setVisible(useProfile);
  credentialRows_[1]->setVisible(!useProfile);
  credentialRows_[2]->setVisible(!useProfile);
  // On the constructor's first calls the VPN profile picker is still empty and there is nothing to
  // look up. An installed profile has its stack name from its settings, so only a new one needs a
  // derived name.
  if (vpnProfilePicker->count() > 0 && selectedTitle(vpnProfilePicker) == kNewVpnProfile) showDerivedStackName();
  refreshRegions();
}

void SetupWindowController::loadProfiles() {
  const QStringList names = outputLines(runCommand(env_.binary(), {"profiles"}).output);
  profileField->clear();
  profileField->setEnabled(true);
  profileField->addItems(names);
  if (names.isEmpty()) {
    // The placeholder is an ordinary entry whose text selectedTitle would return like a profile
    // name. Moving to access-key mode keeps awsProfileInUse from reading it.
    profileField->addItem(kNoProfilesFound);
    profileField->setEnabled(false);
    credentialMode->setCurrentIndex(1);
  }
  credentialModeChanged();
}

// Rebuilds the picker and selects an entry. With "default" and "lab" installed, no `select` gives
// "default", "lab" gives "lab", and a name that is not installed gives the new-profile entry;
// startNewProfile relies on that last case. With nothing installed the new-profile entry is chosen
// whatever was asked for.
void SetupWindowController::loadVpnProfiles(const std::optional<QString>& select) {
  QStringList names;
  for (const Tunnel& t : installedProfiles()) names.append(t.profileName);
  vpnProfilePicker->clear();
  vpnProfilePicker->addItems(names);
  if (!names.isEmpty()) vpnProfilePicker->insertSeparator(vpnProfilePicker->count());
  vpnProfilePicker->addItem(kNewVpnProfile);
  QString chosen = names.isEmpty() ? kNewVpnProfile : names.first();
  if (select) chosen = names.contains(*select) ? *select : kNewVpnProfile;
  vpnProfilePicker->setCurrentIndex(exactIndex(vpnProfilePicker, chosen));
  vpnProfileChanged();
}

void SetupWindowController::startNewProfile() { loadVpnProfiles(kNewVpnProfile); }

// Brings the form in line with the picker. An installed profile has its name locked and its stored
// settings loaded; a new one gets an editable name, a suggestion and a fresh stack name lookup,
// while fields not touched here keep what they show.
void SetupWindowController::vpnProfileChanged() {
  const QString title = selectedTitle(vpnProfilePicker, kNewVpnProfile);
  const bool isNew = title == kNewVpnProfile;
  vpnProfileField->setEnabled(isNew);
  if (!isNew) {
    vpnProfileField->setText(title);
    loadSettings(title);
    return;
  }
  QStringList names;
  for (const Tunnel& t : installedProfiles()) names.append(t.profileName);
  // With only "default" installed the suggestion is "profile2", whatever the field holds. With
  // nothing installed the typed name is kept and no subnet comes back, so the subnet and hostname
  // fields stay as they are.
  const NewProfileSuggestion s = SuggestNewProfile(names, vpnProfileField->text());
  vpnProfileField->setText(s.name);
  if (s.vpnCidr) {
    vpnCidrField->setText(*s.vpnCidr);
    domainField->clear();
  }
  // Has to be emptied before the lookup, because its answer never replaces a name already in the
  // field; the previous profile's stack would otherwise stay.
  stackField->clear();
  showDerivedStackName();
}

// The derived name can depend on the region, so it is asked for again, but the answer is used only
// if the stack field is blank by then.
void SetupWindowController::regionChanged() {
  if (selectedTitle(vpnProfilePicker) == kNewVpnProfile) showDerivedStackName();
}

// Empty stands for "From the AWS profile", both in the lookups and in InstallForm.
QString SetupWindowController::selectedRegion() const {
  const QString title = selectedTitle(regionPicker);
  return title == kFromAwsProfile ? QString() : title;
}

// Selects by name, since positions shift when the list is rebuilt. A stored region that the list
// does not have falls back to the "From the AWS profile" entry.
void SetupWindowController::selectRegion(const QString& name) {
  QStringList items;
  for (int i = 0; i < regionPicker->count(); ++i) items.append(regionPicker->itemText(i));
  regionPicker->setCurrentIndex(exactIndex(regionPicker, RegionToSelect(items, name)));
}

void SetupWindowController::refreshRegions() {
  const QString profile = awsProfileInUse();
  inBackground([binary = env_.binary(), profile] { return runCommand(binary, {"regions", "--profile", profile}).output; },
               [this](const QString& output) {
                 const std::optional<QStringList> regions = RegionsFromOutput(output);
                 if (!regions) return;
                 // Read when the answer arrives and not when the question was asked, so a region
                 // picked in the meantime survives the rebuilding of the list.
                 const QString remembered = selectedRegion();
                 regionPicker->clear();
                 regionPicker->addItem(kFromAwsProfile);
                 regionPicker->insertSeparator(1);
                 regionPicker->addItems(*regions);
                 selectRegion(remembered);
               });
}

void SetupWindowController::showDerivedStackName() {
  QStringList arguments = {"default-stack", "--profile", awsProfileInUse()};
  // With no region chosen the flag is left out and the binary is given only the AWS profile to go
  // by.
  if (const QString region = selectedRegion(); !region.isEmpty()) arguments << "--region" << region;
  inBackground([binary = env_.binary(), arguments] { return runCommand(binary, arguments).output.trimmed(); },
               [this](const QString& derived) {
                 // The installed stacks and the profile name are read on arrival, so a name edited
                 // during the lookup counts. If the derived name is "lab-stack", a profile already
                 // deploys that stack and the new profile is "my_lab", the offer is
                 // "lab-stack-my-lab".
                 const QString offered = StackNameForNewProfile(derived, installedStackNames(), vpnProfileField->text());
                 // The lookup takes time, and the user may have typed a name or switched to an
                 // installed profile by now. Keeping a name that is already there protects both
                 // from a late answer.
                 stackField->setText(StackNameAfterLookup(stackField->text(), offered));
               });
}

// Nothing when the file cannot be opened or does not hold a JSON object; the two cases look the
// same to the caller.
std::optional<StoredForm> SetupWindowController::storedForm(const QString& name) const {
  QFile file(env_.platform.profilesDirectory() + "/" + name + "/settings.json");
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return FormFromSettings(file.readAll());
}

// Reads the settings file of each installed profile again. Profiles without readable settings or
// without a stack name are passed over.
QStringList SetupWindowController::installedStackNames() const {
  QStringList stacks;
  for (const Tunnel& t : installedProfiles()) {
    if (const std::optional<StoredForm> f = storedForm(t.profileName); f && !f->stackName.isEmpty()) {
      stacks.append(f->stackName);
    }
  }
  return stacks;
}

void SetupWindowController::loadSettings(const QString& name) {
  const std::optional<StoredForm> f = storedForm(name);
  // Without readable settings the remaining fields keep their present contents; only the name has
  // been changed, by vpnProfileChanged.
  if (!f) return;
  selectRegion(f->region);
  stackField->setText(f->stackName);
  domainField->setText(f->domainName);
  portField->setText(f->port);
  healthPathField->setText(f->healthPath);
  vpnCidrField->setText(f->vpnCidr);
  alarmEmailField->setText(f->alarmEmail);
  tcpPortsField->setText(f->tcpPorts);
  allowFromField->setText(f->allowFrom);
  idleTimeoutField->setText(f->idleTimeout);
  superviseCheckbox->setChecked(f->supervise);
  if (!f->awsProfile.isEmpty()) {
    credentialMode->setCurrentIndex(0);
    // A stored AWS profile that is no longer in the list leaves the current selection alone
    // instead of clearing it.
    if (const int i = exactIndex(profileField, f->awsProfile); i >= 0) profileField->setCurrentIndex(i);
    credentialModeChanged();
  }
}

void SetupWindowController::openDeployIdentity() { env_.openUrl(deployIdentityURL()); }
void SetupWindowController::openGuide() { env_.openUrl(guideURL()); }

// Copies the form as it stands, with the texts untrimmed. It is called once for the deployment and
// again for the finish stage, and the two agree only because the form is disabled in between.
InstallForm SetupWindowController::installForm() const {
  InstallForm f;
  f.accessKeyMode = credentialMode->currentIndex() == 1;
  f.awsProfile = selectedTitle(profileField);
  f.accessKeyId = accessKeyField->text();
  f.secretAccessKey = secretKeyField->text();
  f.region = selectedRegion();
  f.newProfile = selectedTitle(vpnProfilePicker, kNewVpnProfile) == kNewVpnProfile;
  f.vpnProfile = vpnProfileField->text();
  f.stack = stackField->text();
  f.domain = domainField->text();
  f.port = portField->text();
  f.tcpPorts = tcpPortsField->text();
  f.allowFrom = allowFromField->text();
  f.healthPath = healthPathField->text();
  f.vpnCidr = vpnCidrField->text();
  f.idleTimeout = idleTimeoutField->text();
  f.alarmEmail = alarmEmailField->text();
  f.supervise = superviseCheckbox->isChecked();
  return f;
}

// Starts a run unless one is going on. Once isRunning_ is set, each way out has to lead to
// stopRun, or the button and the form stay disabled; a refused hostname returns before that point
// and changes nothing.
void SetupWindowController::startInstall() {
  if (isRunning_) return;
  if (!HostnameAcceptable(trimmed(domainField->text()))) {
    env_.alert({AlertStyle::kInformational, "A public hostname is needed",
                "Enter the fully qualified name this deployment should serve, such as updates.example.com. A Route53 "
                "hosted zone in this account has to be authoritative for it.",
                {}});
    return;
  }
  isRunning_ = true;
  installButton->setEnabled(false);
  // The later stages read the form again: what was deployed is what they
  // record and verify.
  formScroll->setEnabled(false);
  progress->show();
  statusLabel->setText("Deploying\u2026");
  logView->clear();
  // The log appears with the first run and stays visible afterwards. The layout is activated at
  // once so that the form makes room for it now and not at the next pass of the event loop.
  if (logView->isHidden()) {
    logView->show();
    logView->setFixedHeight(160);
    if (layout() != nullptr) layout()->activate();
  }
  // Settings left by an earlier run (one that crashed, or an older app)
  // would replace this run's record in the deployment stage.
  if (const QString problem = discardCarriedSettings(); !problem.isEmpty()) {
    append("Could not remove " + env_.settingsPath + ": " + problem);
    stopRun("Deployment failed");
    return;
  }
  const InstallForm form = installForm();
  stream(DeployArguments(form, env_.settingsPath), SecretEnvironment(form), [this, alive = alive_](bool succeeded) {
    if (!*alive) return;
    if (succeeded) {
      runRootStage();
    } else {
      stopRun("Deployment failed");
    }
  });
}

// Empty means that the path is free, whether the file was removed just now or was not there;
// otherwise the system's error text is returned. startInstall refuses to go on with a text, while
// stopRun ignores it.
QString SetupWindowController::discardCarriedSettings() {
  // The path itself goes, not what a link planted there points to.
  if (::unlink(QFile::encodeName(env_.settingsPath).constData()) == 0 || errno == ENOENT) return {};
  return QString::fromLocal8Bit(std::strerror(errno));
}

void SetupWindowController::stopRun(const QString& status) {
  // Every run ends here. What the stages carried between them is this run's
  // alone: the next run, perhaps of another profile, must not start from it.
  discardCarriedSettings();
  isRunning_ = false;
  installButton->setEnabled(true);
  formScroll->setEnabled(true);
  progress->hide();
  statusLabel->setText(status);
}

// Starts the installer, shows its output line by line, and calls `completion` once on the GUI
// thread, with true only for a normal exit with code 0. `extra` is one more environment variable
// for the child alone. The call returns at once, so the next stage belongs in `completion`.
void SetupWindowController::stream(const QStringList& arguments, const std::optional<std::pair<QString, QString>>& extra,
                                   std::function<void(bool)> completion) {
  const QString binary = env_.binary();
  auto* process = new QProcess(this);
  // Error output joins standard output, so the one readAll in `drain` picks up both for the log.
  process->setProcessChannelMode(QProcess::MergedChannels);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (extra) environment.insert(extra->first, extra->second);
  process->setProcessEnvironment(environment);
  // Shared by the copies of `drain` in the two connections, so that a line begun in one read is
  // completed by a later one, including the last read after the process has ended.
  auto buffer = std::make_shared<LineBuffer>();
  auto drain = [this, process, buffer] {
    for (const QString& line : buffer->feed(process->readAll())) appendEvent(line);
  };
  ++inFlight_;
  QObject::connect(process, &QProcess::readyRead, this, drain);
  QObject::connect(process, &QProcess::finished, this,
                   [this, process, drain, completion](int code, QProcess::ExitStatus how) {
                     // What the child wrote last is shown before its end is acted on.
                     drain();
                     // Deleted later and not here, because this runs inside a signal of the
                     // process itself.
                     process->deleteLater();
                     --inFlight_;
                     completion(how == QProcess::NormalExit && code == 0);
                   });
  QObject::connect(process, &QProcess::errorOccurred, this,
                   [this, process, binary, completion](QProcess::ProcessError error) {
                     // A process that failed to start never emits finished, so this handler has to
                     // complete the run. After a crash finished does come, and acting on that
                     // error here as well would call `completion` twice.
                     if (error != QProcess::FailedToStart) return;
                     append("Could not run " + binary + ": " + process->errorString());
                     process->deleteLater();
                     --inFlight_;
                     completion(false);
                   });
  process->start(binary, arguments);
}

void SetupWindowController::appendEvent(const QString& line) {
  if (const std::optional<QString> shown = RenderEvent(line)) append(*shown);
}

// Sets the whole text again for each addition and scrolls to its end, so the newest line is in
// view. The text may hold several lines, as the root stage's output can.
void SetupWindowController::append(const QString& text) {
  logView->setPlainText(logView->toPlainText() + text + "\n");
  logView->verticalScrollBar()->setValue(logView->verticalScrollBar()->maximum());
}

// Runs the second stage through the platform's administrator command. It goes to the thread pool
// because runCommand returns only when the command is over, and the window has to stay responsive
// while the user is asked for authorisation.
void SetupWindowController::runRootStage() {
  statusLabel->setText("Waiting for authorisation\u2026");
  append("\u25b8 Authorising the privileged step");
  // Built here on the GUI thread and copied into the task, so the worker reads nothing from the
  // window.
  const CommandLine admin = env_.platform.administrator(RootStageCommandLine(env_.binary(), env_.settingsPath));
  ++inFlight_;
  QThreadPool::globalInstance()->start([this, alive = alive_, admin] {
    const CommandResult r = runCommand(admin.program, admin.arguments);
    QMetaObject::invokeMethod(
        qApp,
        [this, alive, r] {
          if (!*alive) return;
          --inFlight_;
          if (!r.succeeded()) {
            // This stage is not streamed: its output is there only at the end, and it is shown
            // only on failure.
            append(r.output);
            stopRun("Authorisation failed");
            return;
          }
          append("  \u2713 Tunnel configuration and sudoers rule written");
          statusLabel->setText("Verifying\u2026");
          runFinishStage();
        },
        Qt::QueuedConnection);
  });
}

// Runs the last stage in the same way as the first, but with no extra environment variable, so the
// secret access key is not handed on to it.
void SetupWindowController::runFinishStage() {
  const InstallForm form = installForm();
  stream(FinishArguments(form, env_.settingsPath), std::nullopt, [this, alive = alive_](bool succeeded) {
    if (!*alive) return;
    finish(succeeded, succeeded ? "Installed" : "Verification failed");
  });
}

// Ends the run before anything else, so the shared settings file is gone before the app restarts.
// After a failed verification the window stays open with its log, and a new run can be started.
void SetupWindowController::finish(bool success, const QString& message) {
  stopRun(message);
  if (!success) return;
  env_.alert({AlertStyle::kInformational, "Setup complete",
              "The padlock shield in the menu bar now toggles " + domainField->text() + ". " +
                  "The app will restart to load the new configuration.",
              {}});
  env_.relaunch();
}

}  // namespace ferrowick::app
