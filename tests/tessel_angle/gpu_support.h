#pragma once

// GPU contexts on the machine's EGL (Mesa's llvmpipe on a surfaceless display) for the tests,
// and a channel double that lets chosen methods of the texture bridge fail.

#include "platform/async/next_turn.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/testing/test_support.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tessel_angle::testing {

// A GPU context with one texture on `channel` (the process's bridge by default).
struct GpuTarget {
  std::unique_ptr<TesselAngle> angle;
  std::shared_ptr<TesselAngleTexture> texture;

  static GpuTarget make(AngleOptions options, std::shared_ptr<platform::MethodChannel> channel = {}) {
    GpuTarget target;
    target.angle = std::make_unique<TesselAngle>(std::move(channel));
    testing_support::runTask(target.angle->init());
    target.texture = testing_support::runTask(target.angle->createTexture(options));
    return target;
  }
};

// Forwards to the bridge unless `failure` for the method throws first; counts calls per method.
class ScriptedChannel : public platform::MethodChannel {
 public:
  std::map<QString, std::function<void()>> failures;
  std::map<QString, int> calls;
  // Answers a method instead of the bridge (an empty optional passes it on).
  std::function<std::optional<QVariant>(const QString&)> replace;

  QString name() const override { return QStringLiteral("tessel_angle"); }
  QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) override {
    ++calls[method];
    // A copy: the test may change the failures while this call waits for its turn.
    const auto found = failures.find(method);
    const std::function<void()> failure = found != failures.end() ? found->second : nullptr;
    if (failure) {
      co_await platform::nextTurn();  // replies come on a later turn, failures too
      failure();
    }
    if (replace) {
      if (auto answer = replace(method)) {
        co_await platform::nextTurn();
        co_return *answer;
      }
    }
    co_return co_await platform::TesselAngleBridge::instance()->invokeMethod(method, arguments);
  }
};

}  // namespace tessel_angle::testing
