#pragma once

// The service's side of a scan: it reads the arm's capture runtime at the device base address
// ("http://<arm>:8894"): its health ("/api/capture/runtime/health", ok true or status "ready"),
// then, after the settle time, `count` pictures of its preview ("/api/capture/preview/frame.jpg")
// at the given interval, kept as files of the session. Requests go directly (no proxy), each
// bounded in time.

#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace grasp_service_sim {

struct CaptureRequest {
  QString deviceBaseUrl;
  bool checkHealth = true;
  int count = 1;
  double intervalSeconds = 0.0;
  double settleSeconds = 0.0;
  QString directory;       // where the pictures go (capture_00.jpg, ...)
  int firstIndex = 0;      // index of the first picture (a continued session goes on counting)
  std::chrono::milliseconds requestTimeout{5000};
};

struct CaptureOutcome {
  // None on success, else the failure's text (the service answers it as "message").
  std::optional<std::string> failure;
  QStringList paths;  // the pictures taken, in order
  nlohmann::ordered_json runtimeHealth;  // the health reply read (null without checkHealth)
};

// Takes the pictures and calls `done` once with the outcome (on `context`'s thread; not at all
// when `context` is destroyed first).
void capturePictures(QObject* context, const CaptureRequest& request, std::function<void(CaptureOutcome)> done);

}  // namespace grasp_service_sim
