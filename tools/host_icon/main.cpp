// Writes the Windows host's icon file: host_icon <path of app_icon.ico>

#include "tools/host_icon/host_icon.h"

#include <QFile>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_icon <app_icon.ico>\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  QFile file(QString::fromLocal8Bit(argv[1]));
  // The icon is built only once the file is open, since || stops at the first failure. Either
  // failure exits with 1, wrong usage with 2.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(tools::hostIconFile()) < 0) {
    std::fprintf(stderr, "host_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
