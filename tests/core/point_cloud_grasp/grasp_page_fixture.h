#pragma once

// The point-cloud grasp page as real widgets offscreen, against the simulated controller with
// its vision runtimes (one arm, connected into the page's container) and the workstation service
// peer with its grasp paths, both on loopback. The model file dialog answers from a script.

#include "core/communication/controller_endpoints.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"
#include "tools/grasp_service_sim/grasp_paths.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace grasp_page {

using namespace std::chrono_literals;
using grasp_service_sim::Json;
using grasp_service_sim::PathFault;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::waitUntil;

inline grasp_service_sim::GraspServiceOptions loopbackService() {
  grasp_service_sim::GraspServiceOptions options;
  options.port = 0;
  return options;
}

class GraspPageTest : public ::testing::Test, public testing_support::SimArms {
 public:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(start({.armCount = 1, .vision = true}, &error)) << error.toStdString();
    sim->vision()->setStartupTime(0ms);
    core::ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.captureServicePort = sim->vision()->capturePort();
    loopback.previewServicePort = sim->vision()->previewPort();
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
    ASSERT_TRUE(service.start(&error)) << error.toStdString();
    grasp_service_sim::addGraspPaths(service);
    service.execute(QStringLiteral("grasp points 6000"));
    dialog = std::make_shared<platform::ScriptedOpenFileDialog>();
    container = std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
        core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(dialog))});
    QFile model(models.filePath(QStringLiteral("block.ply")));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    model.write("ply\n");
  }

  void TearDown() override {
    page.reset();
    testing_support::spinFor(50ms);
    disposeLinks();
    container.reset();
  }

  void connect() { connection = runTask(connectArm(*container, 0), 30s); }

  // The page, shown, its address aimed at the peer.
  PointCloudGraspScreen* open(bool liveView = false, QSize size = QSize(1100, 1400)) {
    page = std::make_unique<PointCloudGraspScreen>(*container, nullptr, liveView);
    page->resize(size);
    page->show();
    testing_support::spinFor(20ms);
    type(QStringLiteral("grasp.service-url"), service.baseUrl());
    return page.get();
  }

  core::PointCloudGraspScreenState& state() { return page->state(); }

  // Replaces the field's text in one edit, as a paste over the selected text does.
  void type(const QString& key, const QString& text) {
    auto* field = byKey<QLineEdit>(page.get(), key);
    ASSERT_NE(field, nullptr) << key.toStdString();
    field->selectAll();
    if (text.isEmpty()) {
      field->del();
    } else {
      field->insert(text);
    }
  }
  // Types `text` after the field's text.
  void append(const QString& key, const QString& text) {
    auto* field = byKey<QLineEdit>(page.get(), key);
    ASSERT_NE(field, nullptr) << key.toStdString();
    field->end(false);
    field->insert(text);
  }

  void press(const QString& key) { click(byKey(page.get(), key)); }

  // Presses `key` and waits until the step has ended.
  void step(const QString& key) {
    press(key);
    ASSERT_TRUE(waitUntil([&] { return !state().busy(); }, 60s)) << key.toStdString();
  }

  // Health, a scan of `views` pictures, reconstruction, segmentation and a fit of the first
  // cluster with the test's model file.
  void runToTheFit(int views = 2) {
    step(QStringLiteral("grasp.check-service"));
    type(QStringLiteral("grasp.count"), QString::number(views));
    type(QStringLiteral("grasp.interval"), QStringLiteral("0.05"));
    type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
    step(QStringLiteral("grasp.scan"));
    step(QStringLiteral("grasp.reconstruct"));
    step(QStringLiteral("grasp.segment"));
    type(QStringLiteral("grasp.model-path"), modelPath());
    step(QStringLiteral("grasp.fit"));
  }

  bool enabled(const QString& key) {
    QWidget* widget = byKey(page.get(), key);
    return widget != nullptr && widget->isEnabled();
  }

  QString modelPath() const { return models.filePath(QStringLiteral("block.ply")); }

  // Requests to the service on `path`.
  int requestsTo(const QString& path) const {
    int n = 0;
    for (const auto& request : service.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  Json lastBodyTo(const QString& path) const {
    for (auto it = service.requests().rbegin(); it != service.requests().rend(); ++it) {
      if (it->path == path) return Json::parse(it->body.constBegin(), it->body.constEnd());
    }
    return Json();
  }

  // The service peer answers on this test's own event loop, which the page's painting holds up
  // for seconds on a busy machine (a gallery picture took 5.7 s there): no test here waits for a
  // picture that never comes.
  platform::ScopedDurationOverride pictures{PointCloudGraspScreen::kGalleryPictureTimeout, 60s};
  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  grasp_service_sim::GraspServiceSim service{loopbackService()};
  std::shared_ptr<platform::ScriptedOpenFileDialog> dialog;
  std::unique_ptr<platform::ProviderContainer> container;
  std::unique_ptr<PointCloudGraspScreen> page;
  core::ArmConnection connection;
  QTemporaryDir models;
};

inline const QString kScanPath = QStringLiteral("/api/point-cloud-grasp/scan");
inline const QString kHealthPath = QStringLiteral("/api/point-cloud-grasp/health");
inline const QString kReconstructPath = QStringLiteral("/api/point-cloud-grasp/reconstruct");
inline const QString kSegmentPath = QStringLiteral("/api/point-cloud-grasp/segment");
inline const QString kFitPath = QStringLiteral("/api/point-cloud-grasp/fit");

}  // namespace grasp_page
