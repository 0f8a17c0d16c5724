#pragma once

// The assembly page as real widgets offscreen, against the simulated controller with its vision
// runtimes in stepped time (arms connected into the page's container, their live providers and
// coordinators) and the workstation service peer with every path family on loopback. The page
// reaches the peer through the service-address provider; the application's controller endpoints
// point at the simulator's ports.

#include "core/communication/controller_endpoints.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/robot_device_config_provider.h"
#include "core/screens/workstation/assembly_task_screen.h"
#include "core/services/workstation/workstation_service_address.h"
#include "tests/support/widget_keys.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/vision_sim/vision_simulator.h"

#include "../services/live_sim_fixture.h"
#include "tests/support/qstring_printer.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace assembly_page {

using namespace std::chrono_literals;
using grasp_service_sim::Json;
using grasp_service_sim::PathFault;
using testing_support::byKey;
using testing_support::waitUntil;

inline const QString kHealthPath = QStringLiteral("/api/point-cloud-grasp/health");
inline const QString kScanPath = QStringLiteral("/api/point-cloud-grasp/scan");
inline const QString kReconstructPath = QStringLiteral("/api/point-cloud-grasp/reconstruct");
inline const QString kSegmentPath = QStringLiteral("/api/point-cloud-grasp/segment");
inline const QString kPartsPath = QStringLiteral("/api/assembly/parts");
inline const QString kProcessesPath = QStringLiteral("/api/assembly/processes");
inline const QString kEstimatePath = QStringLiteral("/api/assembly/estimate-pose");
inline const QString kPlanPath = QStringLiteral("/api/assembly/plan-process");

// The peer and the test's own folder, up before the container that points at them.
struct AssemblyPeers {
  AssemblyPeers() {
    grasp_service_sim::GraspServiceOptions options;
    options.port = 0;
    service = std::make_unique<grasp_service_sim::GraspServiceSim>(options);
    QString error;
    if (!service->start(&error)) ADD_FAILURE() << error.toStdString();
    grasp_service_sim::installWorkstationPaths(*service);
  }
  QTemporaryDir supportFolder;
  std::unique_ptr<grasp_service_sim::GraspServiceSim> service;
};

class AssemblyPageTest : public ::testing::Test, protected AssemblyPeers, public live_sim::LiveSim {
 public:
  AssemblyPageTest()
      : LiveSim({core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path()),
                 core::workstationServiceBaseUrlProvider.overrideWithValue(service->baseUrl())},
                {.stateRateHz = 100.0, .gripperVelocity = 2.0, .vision = true}) {
    core::ControllerEndpoints loopback;
    loopback.controlPort = sim->controlPort();
    loopback.allowLoopbackControllers = true;
    loopback.captureServicePort = sim->vision()->capturePort();
    loopback.previewServicePort = sim->vision()->previewPort();
    loopback.calibrationRuntimePort = sim->vision()->calibrationPort();
    endpoints = std::make_unique<core::ScopedControllerEndpoints>(loopback);
    sim->vision()->setStartupTime(0ms);
  }

  void TearDown() override {
    page.reset();
    step(50ms);
  }

  // The arm, connected, with a parallel gripper configured for it.
  void connectArm(int arm = 0) {
    connect(arm);
    step(50ms);
    const auto configs = container.notifier(core::robotDeviceConfigsProvider);
    testing_support::runTask(configs->firstLoadDone());
    core::DeviceConfig config;
    config.endEffectorType = core::EndEffectorType::gripper;
    config.gripperModel = core::GripperModel::standardParallel;
    configs->observeConfigForSerial(config, serial(arm));
  }

  // The page, shown at `size`; a live 3D view only when asked (llvmpipe is slow).
  AssemblyTaskScreen* open(QSize size = QSize(1180, 1600), bool liveView = false) {
    page = std::make_unique<AssemblyTaskScreen>(container, nullptr, liveView);
    page->resize(size);
    page->show();
    step(30ms);
    return page.get();
  }
  core::AssemblyTaskScreenState& state() { return page->state(); }

  // Fast scans: two captures, no waiting between them.
  void quickScanInputs() {
    type(QStringLiteral("assembly.capture-count"), QStringLiteral("2"));
    type(QStringLiteral("assembly.interval"), QStringLiteral("0"));
    type(QStringLiteral("assembly.settle"), QStringLiteral("0"));
  }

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
  void press(const QString& key) {
    QWidget* widget = byKey(page.get(), key);
    ASSERT_NE(widget, nullptr) << key.toStdString();
    ASSERT_TRUE(widget->isEnabled()) << key.toStdString() << " is disabled";
    testing_support::click(widget);
  }
  // Presses `key` and steps until the action has ended.
  void run(const QString& key, std::chrono::milliseconds limit = 60s) {
    press(key);
    ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, limit)) << key.toStdString() << " still busy";
  }
  void choose(const QString& key, int row) {
    auto* box = byKey<QComboBox>(page.get(), key);
    ASSERT_NE(box, nullptr) << key.toStdString();
    box->setCurrentIndex(row);
    emit box->activated(row);
  }
  bool enabled(const QString& key) {
    QWidget* widget = byKey(page.get(), key);
    return widget != nullptr && widget->isEnabled();
  }
  QString text(const QString& key) {
    QWidget* widget = byKey(page.get(), key);
    return widget == nullptr ? QStringLiteral("<missing>") : widget->property("text").toString();
  }
  bool shown(const QString& key) {
    QWidget* widget = byKey(page.get(), key);
    return widget != nullptr && widget->isVisibleTo(page.get());
  }
  // What the banner shows ("" without one).
  QString banner() {
    if (shown(QStringLiteral("assembly.banner.error"))) return text(QStringLiteral("assembly.banner.error.text"));
    if (shown(QStringLiteral("assembly.banner.notice"))) return text(QStringLiteral("assembly.banner.notice.text"));
    return QString();
  }

  // Requests to the peer on `path`, and the last one's JSON body.
  int requestsTo(const QString& path) const {
    int n = 0;
    for (const auto& request : service->requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  Json lastBodyTo(const QString& path) const {
    for (auto it = service->requests().rbegin(); it != service->requests().rend(); ++it) {
      if (it->path == path) return Json::parse(it->body.constBegin(), it->body.constEnd());
    }
    return Json();
  }
  void fault(const QString& line) { ASSERT_EQ(service->execute(QStringLiteral("fault ") + line), QStringLiteral("ok")) << line.toStdString(); }

  std::unique_ptr<core::ScopedControllerEndpoints> endpoints;
  std::unique_ptr<AssemblyTaskScreen> page;
};

}  // namespace assembly_page
