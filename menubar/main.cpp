// Ferrowick.app: the menu bar app. It keeps no state of its own: it reads the
// profile store and runs the command-line program and its privileged helper.
#include <QApplication>

#include "app_delegate.h"
#include "setup_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Ferrowick");
  ferrowick::app::AppEnvironment environment;
  environment.makeSetupWindow = [] { return new ferrowick::app::SetupWindowController(); };
  environment.startNewProfile = [](QWidget* window) {
    static_cast<ferrowick::app::SetupWindowController*>(window)->startNewProfile();
  };
  ferrowick::app::AppDelegate delegate(std::move(environment));
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}
