// Shows the triangle scene in a window: a GPU context on the in-process texture bridge renders
// it on a surfaceless display, publishes the frame, and the bridge's widget shows it.
//   tessel_angle_demo [width height [dpr]] [--shot file.png]
// With --shot it waits until the window is on screen, saves the screen's pixels under the
// window to the file and exits (the tests run it so under xvfb-run).

#include "platform/async/detach.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tools/tessel_angle_demo/triangle_scene.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QWindow>
#include <qcoro/qcorotimer.h>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

// Waits until the window is exposed and has painted its latest frame.
QCoro::Task<void> settle(QWidget* window) {
  QElapsedTimer waited;
  waited.start();
  while ((window->windowHandle() == nullptr || !window->windowHandle()->isExposed()) && waited.elapsed() < 5000) {
    co_await QCoro::sleepFor(20ms);
  }
  for (int i = 0; i < 3; ++i) co_await QCoro::sleepFor(50ms);
  window->repaint();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  QString shotFile;
  if (const auto at = args.indexOf(QStringLiteral("--shot")); at > 0 && at + 1 < args.size()) {
    shotFile = args[at + 1];
    args.remove(at, 2);
  }
  const int width = args.size() > 2 ? args[1].toInt() : 480;
  const int height = args.size() > 2 ? args[2].toInt() : 320;
  const double dpr = args.size() > 3 ? args[3].toDouble() : 1.0;

  platform::TesselAngleTextureView view;
  view.setWindowTitle(QStringLiteral("tessel_angle"));
  view.resize(width, height);
  view.show();

  auto angle = std::make_shared<tessel_angle::TesselAngle>();
  int status = 0;
  platform::detach([&]() -> QCoro::Task<void> {
    try {
      co_await angle->init();
      auto texture = co_await angle->createTexture({width, height, dpr, true});
      platform::TesselAngleBridge::instance()->attachView(texture->textureId, &view);
      angle->activateTexture(*texture);
      auto gl = texture->getContext();
      tessel_angle_demo::drawTriangle(gl, texture->options.pixelWidth(), texture->options.pixelHeight());
      co_await angle->updateTexture(texture);
      if (shotFile.isEmpty()) co_return;
      co_await settle(&view);
      const QPoint origin = view.mapToGlobal(QPoint(0, 0));
      const bool saved =
          view.screen()->grabWindow(0, origin.x(), origin.y(), view.width(), view.height()).save(shotFile);
      std::printf("platform %s\n", qPrintable(QGuiApplication::platformName()));
      status = saved ? 0 : 2;
      QApplication::exit(status);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tessel_angle_demo: %s\n", error.what());
      status = 1;
      QApplication::exit(1);
    }
  });
  const int code = app.exec();
  angle->dispose();
  return status != 0 ? status : code;
}
