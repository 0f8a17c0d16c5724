// A grasp end to end in the private two-host network: the simulated controller with its capture
// runtime at the controller's end, the workstation service on the application host, the arm
// connected through the connection page, and the grasp page opened from the function panel's
// "视觉抓取" card and run from the health check to the fit.

#include "core/providers/application_support_folder_provider.h"
#include "core/communication/robot_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/arm_connect_attempt.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/discovery/mdns_discovery_service.h"
#include "core/services/discovery/product_providers.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "tests/support/e2e_network.h"
#include "tests/support/widget_keys.h"
#include "tools/grasp_service_sim/grasp_paths.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::byKey;
using testing_support::click;
using testing_support::E2eProcess;
using testing_support::runTask;
using testing_support::waitUntil;

TEST(PointCloudGraspE2eTest, AGraspFromTheFunctionPanelEntryToTheFit) {
  // Brings network into scope; the simulator and the connection below both use its controller
  // address.
  E2E_NETWORK_OR_SKIP(network);
  const QString id = QStringLiteral("rdk-e2e0000000000680");
  const QString serial = QStringLiteral("SIMARM0001");
  // The controller id passed here must match the one given to _connectToArm, and --vision starts
  // the capture runtime that the scan reaches later.
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--vision", "--controller-id", id,
                  "--camera-capabilities", "rgb_preview,point_cloud_capture"});
  // Connecting before the simulator has announced its controller would race its startup.
  ASSERT_TRUE(waitUntil([&] { return sim.output().contains(QStringLiteral("arm_sim: controller")); }, 20s))
      << sim.output().toStdString();

  // The workstation service on this host.
  grasp_service_sim::GraspServiceOptions serviceOptions;
  // Port 0 lets the system pick a free port, so the address has to be read back from baseUrl()
  // once the service has started.
  serviceOptions.port = 0;
  grasp_service_sim::GraspServiceSim service(serviceOptions);
  QString error;
  ASSERT_TRUE(service.start(&error)) << error.toStdString();
  grasp_service_sim::addGraspPaths(service);
  service.execute(QStringLiteral("grasp points 8000"));

  // Serves as the application support folder too. It is declared before the scope, so it is
  // removed after the container has gone.
  QTemporaryDir folder;
  QFile model(folder.filePath(QStringLiteral("block.ply")));
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  // The simulated service is content with this one header line, so the fit below says nothing
  // about reading real model geometry.
  model.write("ply\n");
  model.close();
  // This override and the two limits below last as long as their variables, hence the named
  // locals.
  LumaverilMotionOverride still{false};
  platform::ScopedDurationOverride armsListLimit{core::kConnectArmsListLimit, 6000ms};
  platform::ScopedDurationOverride profileLimit{core::kConnectProductProfileLimit, 6000ms};
  // Discovery runs on the real DNS-SD browser, while the update address points to a local port,
  // which keeps update requests on this machine.
  auto scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
      core::mdnsBrowserFactoryProvider.overrideWithValue(platform::MdnsBrowserFactory(&platform::createDnsSdBrowser)),
      core::applicationSupportFolderProvider.overrideWithValue(folder.path()),
      core::productAppSpecProvider.overrideWithValue(core::ProductAppSpec::halvorn(QStringLiteral("https://127.0.0.1:1")))});
  platform::ProviderContainer& c = scope->container();
  // The callback does nothing; the subscription keeps the robot state listener in use until it is
  // cancelled at the end.
  platform::Subscription live = c.listen(core::robotStateListenerProvider, [](const std::monostate&) {});

  // The arm, connected through the connection page.
  auto connection = std::make_unique<DiscoveryScreen>(std::make_shared<ConnectionPageKey>(), false, [] {});
  connection->resize(1200, 800);
  connection->show();
  runTask(connection->_connectToArm(network.controllerIp, serial, id, std::nullopt), 60s);
  // Reads the outcome from the container, where the pages opened next look for the arm, and not
  // from the connection page.
  ASSERT_TRUE(c.read(core::activeArmConnectionProvider).has_value()) << sim.output().toStdString();

  // The function panel as a route, and the grasp page from its card.
  QWidget host;
  host.resize(1200, 1400);
  auto* navigator = new PageNavigator(&host);
  navigator->setGeometry(QRect(0, 0, 1200, 1400));
  auto* panel = new FunctionPanelScreen(c);
  navigator->setRoot(panel);
  host.show();
  testing_support::spinFor(100ms);
  click(byKey(panel, QStringLiteral("app.grasp")));
  PointCloudGraspScreen* page = nullptr;
  // The assignment inside the condition is intended: page stays null until the top route is the
  // grasp screen.
  ASSERT_TRUE(waitUntil([&] { return (page = qobject_cast<PointCloudGraspScreen*>(navigator->top())) != nullptr; }, 10s));
  testing_support::spinFor(100ms);

  const auto type = [&](const QString& key, const QString& text) {
    auto* field = byKey<QLineEdit>(page, key);
    field->selectAll();
    field->insert(text);
  };
  // Relies on the click marking the page busy before it returns; otherwise the wait would end at
  // once. An error counts as failure even when the step has ended.
  const auto step = [&](const QString& key) {
    click(byKey(page, key));
    return waitUntil([&] { return !page->state().busy(); }, 90s) && !page->state().error();
  };
  type(QStringLiteral("grasp.service-url"), service.baseUrl());
  type(QStringLiteral("grasp.count"), QStringLiteral("3"));
  type(QStringLiteral("grasp.interval"), QStringLiteral("0.1"));
  type(QStringLiteral("grasp.settle"), QStringLiteral("0"));
  type(QStringLiteral("grasp.model-path"), model.fileName());
  // The order matters, since a step works on the result of the one before: scan, reconstruct,
  // segment, fit. The first failure ends the test with the page's own message.
  for (const char* key : {"grasp.check-service", "grasp.scan", "grasp.reconstruct", "grasp.segment", "grasp.fit"}) {
    ASSERT_TRUE(step(QString::fromLatin1(key))) << key << ": " << page->state().error().value_or(QString()).toStdString();
  }
  ASSERT_TRUE(page->state().notice().has_value());
  // The fitness value follows the prefix and is not fixed, so the start of the notice is compared.
  EXPECT_TRUE(page->state().notice()->startsWith(QStringLiteral("ICP 完成，fitness="))) << page->state().notice()->toStdString();
  // The service took its pictures from the capture runtime at the controller's end.
  ASSERT_TRUE(page->state().scanResult().has_value());
  EXPECT_EQ(page->state().scanResult()->captureCount, 3);
  bool scanned = false;
  for (const auto& request : service.requests()) {
    if (request.path == QLatin1String("/api/point-cloud-grasp/scan")) {
      // The service can know the controller's address only from the request, so finding it in the
      // body shows that the page passed it on. With several scan requests, the last one would
      // decide.
      scanned = request.body.contains(QStringLiteral("http://%1:8894").arg(network.controllerIp).toUtf8());
    }
  }
  EXPECT_TRUE(scanned);
  // The 3D view draws the scene, the cluster and the fit frame.
  core::PointCloudSceneView* view = page->sceneView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->params().scenePath.has_value());
  EXPECT_EQ(view->params().clusterPath, page->state().poseFitResult()->targetClusterPath);
  EXPECT_TRUE(view->params().fitMatrix.has_value());

  // The page goes first, then the links while the container still holds them, then the connection
  // page and the subscription. The short spin lets pending events run before the links close.
  navigator->pop();
  testing_support::spinFor(50ms);
  for (const auto& [slot, link] : c.read(core::communicatorBySlotProvider)) {
    // A slot may hold no link.
    if (link) runTask(link->dispose());
  }
  connection.reset();
  live.cancel();
}

}  // namespace
