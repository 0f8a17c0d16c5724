// Shows the triangle scene in a window: a GPU context on the in-process texture bridge renders
// it on a surfaceless display, publishes the frame, and the bridge's widget shows it.
//   tessel_angle_demo [width height [dpr]]

#include "platform/async/detach.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tools/tessel_angle_demo/triangle_scene.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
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
