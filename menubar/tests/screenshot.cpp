// Saves the display's screen, or a rectangle of it, as a PNG:
//   app_screenshot OUT.png [X Y WIDTH HEIGHT]
// The real-run test uses it for its artifacts; it needs no image tools.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: app_screenshot OUT.png [X Y WIDTH HEIGHT]\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "app_screenshot: no screen\n");
    return 1;
  }
  QPixmap shot = argc == 6 ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                std::atoi(argv[5]))
                           : screen->grabWindow(0);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "app_screenshot: could not save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
