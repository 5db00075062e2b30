// Ferrowick.app: the menu bar app. It keeps no state of its own: it reads the
// profile store and runs the command-line program and its privileged helper.
#include <QApplication>

#include "app_delegate.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Ferrowick");
  ferrowick::app::AppDelegate delegate;
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}
