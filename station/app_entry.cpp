#include "station/app_entry.h"

#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/async/detach.h"
#include "platform/async/detached_tasks.h"
#include "platform/ui/guarded_application.h"
#include "platform/ui/toolkit_translations.h"
#include "platform/ui/window_manager.h"
#include "station/control_app.h"
#include "tessel_angle/desktop/lib_egl/display_start.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

int palometRunApplication(int argc, const char* const* argv) {
  // Qt takes the program name first and keeps the array for the application's lifetime.
  std::vector<std::string> texts{"palomet"};
  for (int i = 0; i < argc; ++i) texts.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  int count = static_cast<int>(texts.size());
  // The GLib event loop: when the display is lost, the arms' last stop runs in a local loop
  // that only GLib keeps from noticing the loss again (see ControlApp::handleDisplayLoss).
  qunsetenv("QT_NO_GLIB");
  platform::GuardedApplication application(count, pointers.data());
  QApplication::setApplicationName(QStringLiteral("kestrix_gui"));
  // The toolkit's own dialogs (the file dialogs above all) speak Chinese like the rest.
  if (!platform::installToolkitTranslations(application)) {
    qWarning().noquote() << QStringLiteral("The toolkit's Chinese translation was not found in ") +
                                platform::toolkitTranslationsFolder();
  }
  installLumaverilApplicationTheme();
  // The graphics driver starts on a pool thread while the window comes up, not when the first
  // 3D view does (display_start.h); a failure is only logged, the view reports its own.
  platform::detach(tessel_angle::startDefaultDisplay(), QStringLiteral("graphics driver start"));

  // The desktop window, as the host makes it; start-up sizes, centres and shows it. The window
  // manager deletes it when the application ends the window.
  QPointer<QWidget> window = new QWidget();
  window->setWindowTitle(QStringLiteral("palomet"));
  window->move(10, 10);
  window->resize(1280, 720);
  platform::WindowManager::instance().attach(window);

  // Ctrl+C, a kill or the end of the session ends the application through its exit, which
  // parks and disables the arms first.
  station::ControlAppOptions options;
  options.handleTerminationSignals = true;
  std::shared_ptr<station::ControlApp> app = station::runControlApp(std::move(options));
  // (An exit that left an arm unconfirmed ends with the code that says so.)
  const int code = app->exitCodeFor(application.exec());
  app.reset();
  delete window.data();
  // The pages' and links' own endings, started as the window went, finish before the process.
  platform::drainDetachedTasks(station::kExitDrainLimit.get());
  return code;
}
