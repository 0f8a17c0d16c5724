#pragma once

// Ports and fixed durations of the controller link. The shipped defaults are the controller's
// own (control port 8888, bridge fallback 8889, camera preview 8892, capture service 8894, hand-eye calibration 8891) and refuse controllers on
// loopback addresses; tests install loopback ports (and allow loopback controllers) with
// ScopedControllerEndpoints and shorten the durations with platform::ScopedDurationOverride.

#include "platform/async/durations.h"

#include <QtGlobal>

#include <chrono>

namespace core {

struct ControllerEndpoints {
  quint16 controlPort = 8888;         // control and discovery links
  quint16 fallbackBridgePort = 8889;  // bridge port when a select acknowledgement names none
  quint16 captureServicePort = 8894;  // the controller's HTTP capture service
  // Whether a loopback address (127.0.0.0/8, ::1) counts as a controller address. Off in the
  // shipped defaults: a controller is always another device. Tests turn it on to reach the
  // simulated controller on 127.0.0.1 (normalizeConnectableIp and everything built on it).
  bool allowLoopbackControllers = false;
  // The controller's HTTP end-camera preview runtime (last, so that positional initialisers of
  // the older members keep their meaning).
  quint16 previewServicePort = 8892;
  // The controller's hand-eye calibration runtime: HTTP and its event WebSocket.
  quint16 calibrationRuntimePort = 8891;
};

// The endpoints in force for the process.
const ControllerEndpoints& controllerEndpoints();

// Installs `endpoints` for its lifetime (nests; restores the previous ones).
class ScopedControllerEndpoints {
 public:
  explicit ScopedControllerEndpoints(ControllerEndpoints endpoints);
  ~ScopedControllerEndpoints();
  ScopedControllerEndpoints(const ScopedControllerEndpoints&) = delete;
  ScopedControllerEndpoints& operator=(const ScopedControllerEndpoints&) = delete;

 private:
  ControllerEndpoints previous_;
};

// Time allowed for the WebSocket upgrade of a link.
inline constexpr platform::NamedDuration kLinkHandshakeTimeout{"link.handshake", std::chrono::milliseconds(15000)};
// Interval of the latency ping.
inline constexpr platform::NamedDuration kLinkHeartbeatInterval{"link.heartbeat", std::chrono::milliseconds(8000)};
// Longest wait for the closing handshake when a link is disposed.
inline constexpr platform::NamedDuration kLinkCloseTimeout{"link.close", std::chrono::milliseconds(1000)};
// Time allowed for a one-off request and its reply.
inline constexpr platform::NamedDuration kRobotRequestTimeout{"link.request", std::chrono::milliseconds(6000)};

// Largest frame, in UTF-16 code units and in UTF-8 bytes, that a link sends or accepts.
inline constexpr qint64 kMaxRobotFrameSize = 8'388'608;

}  // namespace core
