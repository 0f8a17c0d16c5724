// The simulated controller's handling of incoming frames (the test peer must survive whatever a
// test sends it). The input is a sequence of frames separated by NUL bytes; the first byte of
// each frame picks the port (the control port, or the bridge of arm 0 or 1) and whether time
// passes before it. Every reply must be a JSON object.

#include "fuzz/fuzz_target.h"
#include "platform/text/json_decode.h"

#include <nlohmann/json.hpp>
#include "tools/arm_sim/arm_simulator.h"

#include <QByteArray>
#include <QCoreApplication>

#include <chrono>

namespace {

void ensureApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "fuzz_sim_frame";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

}  // namespace

PALOMET_FUZZ_TARGET(sim_frame) {
  ensureApplication();
  arm_sim::SimOptions options;
  options.steppedTime = true;
  options.controlPort = 0;
  options.bridgeBasePort = 0;
  options.secondBridgePort = 0;
  arm_sim::ArmSimulator simulator(options);
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  bool runtimesStarted = false;
  for (const QByteArray& piece : input.split('\0')) {
    if (piece.isEmpty()) continue;
    const unsigned char selector = static_cast<unsigned char>(piece[0]);
    if ((selector & 0x10) != 0 && !runtimesStarted) {
      simulator.startRuntime(0);
      simulator.startRuntime(1);
      runtimesStarted = true;
    }
    if ((selector & 0x20) != 0) simulator.advance(std::chrono::milliseconds(1 + (selector >> 6) * 40));
    const int port = (selector & 0x03) % 3 - 1;  // -1 control, 0 and 1 the bridges
    for (const QString& reply : simulator.handleFrame(port, piece.mid(1))) {
      FUZZ_CHECK(platform::tryDecodeJsonObject(reply.toStdString()).has_value());
    }
  }
  return 0;
}
