// Modal alerts. The delegate shows every alert through an AlertPresenter, so
// tests can record them and answer for the user.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace ferrowick::app {

enum class AlertStyle { kInformational, kWarning, kCritical };

struct Alert {
  AlertStyle style = AlertStyle::kInformational;
  QString message;
  QString informative;
  // Titles in order; empty means the platform's single default button. The
  // last of two or more is the one Escape and closing the alert choose.
  QStringList buttons;
};

// Shows the alert and returns the index of the button chosen (0 for the first).
using AlertPresenter = std::function<int(const Alert&)>;

// The real one: brings the app in front of other apps (it has no Dock icon,
// so the alert could open behind the front app) and runs a message box.
int ShowAlert(const Alert& alert);

}  // namespace ferrowick::app
