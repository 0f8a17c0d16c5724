// The component gallery. Without arguments it opens a window with every component of the
// design system in both themes; with --screenshot DIR it writes both pages as PNG files into
// DIR and exits; with --live-shots DIR it shows the gallery and a mock page on the display,
// captures the screen into DIR (PNG files and shots.json) and exits (meant for a virtual X
// server).

#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/async/detach.h"
#include "tools/gallery/gallery_page.h"
#include "tools/gallery/live_shots.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QTextStream>
#include <QWidget>

#include <exception>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("lumaveril_gallery"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Design-system component gallery"));
  parser.addHelpOption();
  QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                QStringLiteral("Render both themes into PNG files in <dir> and exit."),
                                QStringLiteral("dir"));
  parser.addOption(screenshot);
  QCommandLineOption liveShots(QStringLiteral("live-shots"),
                               QStringLiteral("Show the gallery and a mock page, capture the screen into <dir> and exit."),
                               QStringLiteral("dir"));
  parser.addOption(liveShots);
  parser.process(app);
  installLumaverilApplicationTheme();

  if (parser.isSet(liveShots)) {
    QDir dir(parser.value(liveShots));
    if (!dir.mkpath(QStringLiteral("."))) {
      QTextStream(stderr) << "cannot create " << dir.path() << "\n";
      return 1;
    }
    platform::detach([dir]() -> QCoro::Task<void> {
      const int rc = co_await lumaveril_gallery::captureLiveShots(dir);
      QCoreApplication::exit(rc);
    });
    return app.exec();
  }

  if (parser.isSet(screenshot)) {
    QDir dir(parser.value(screenshot));
    QTextStream err(stderr);
    if (!dir.mkpath(QStringLiteral("."))) {
      err << "cannot create " << dir.path() << "\n";
      return 1;
    }
    try {
      for (const QString& path : lumaveril_gallery::writeGalleryScreenshots(dir)) QTextStream(stdout) << path << "\n";
    } catch (const std::exception& e) {
      err << e.what() << "\n";
      return 1;
    }
    return 0;
  }

  QWidget* window = lumaveril_gallery::buildGalleryWindow();
  window->show();
  const int rc = app.exec();
  delete window;
  return rc;
}
