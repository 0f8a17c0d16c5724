#include "station/app_entry.h"

#include "platform/ui/guarded_application.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

int palometRunApplication(int argc, char** argv) {
  platform::GuardedApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kestrix_gui"));

  QWidget window;
  window.setWindowTitle(QStringLiteral("palomet"));
  window.setMinimumSize(1024, 700);
  window.resize(1200, 800);
  auto* layout = new QVBoxLayout(&window);
  auto* placeholder = new QLabel(QStringLiteral("正在启动控制台…"), &window);
  placeholder->setObjectName(QStringLiteral("shell.placeholder"));
  placeholder->setAlignment(Qt::AlignCenter);
  layout->addWidget(placeholder);
  if (QScreen* screen = window.screen()) {
    const QRect available = screen->availableGeometry();
    window.move(available.center() - window.rect().center());
  }
  window.show();
  return application.exec();
}
