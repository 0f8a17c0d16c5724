// The capability center's views: status order, the five action flags, repeated catalog ids,
// local-only packages, and the notifier's state over the real manager and catalog peer.

#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "platform/providers/providers.h"
#include "plugin_runtime_fixture.h"
#include "tools/update_server/test_certificates.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"

#include <gtest/gtest.h>

using namespace core;
using Status = WorkstationPluginRuntimeStatus;

namespace {

// Builds a catalog entry in memory, with no file or server behind it. The package sits only under
// the linux platform, matching the platform the view inputs below pass. With `withPackage` false
// the platform map stays empty, which gives the table a listed plugin that has nothing to install.
WorkstationPluginManifest manifest(const QString& id, const QString& version,
                                   std::optional<QString> minGui = std::nullopt, bool withPackage = true) {
  WorkstationPluginManifest m;
  m.pluginId = id;
  m.name = QStringLiteral("名称 ") + id;
  m.version = version;
  m.minGuiVersion = minGui;
  if (withPackage) {
    WorkstationPluginPackageInfo package;
    package.localDirectory = QStringLiteral("/opt/") + id;
    package.entry.command = QStringLiteral("${bundleRoot}/bin/run");
    package.entry.healthUrl = QUrl(QStringLiteral("http://127.0.0.1:9/health"));
    // The package is set as the channel's default and no architecture is named, so views built for
    // x64 have to fall back on it to allow an install.
    WorkstationPluginPlatformChannel channel;
    channel.defaultPackage = package;
    m.platforms = {{QStringLiteral("linux"), channel}};
  }
  return m;
}

// A registry entry as the manager's snapshot would carry it. The install directory is only text;
// nothing is created on disk.
InstalledWorkstationPluginRecord record(const QString& id, const QString& version) {
  InstalledWorkstationPluginRecord r;
  r.pluginId = id;
  r.version = version;
  r.installDir = QStringLiteral("/home/u/.kestrix/plugins/") + id + QLatin1Char('/') + version;
  return r;
}

// The table's brace lists fill these by position, and since all five are bool a reordering here
// would still compile while changing what the rows mean. The defaulted comparison lets one
// EXPECT_EQ check the whole set.
struct Flags {
  bool install, start, stop, uninstall, update;
  bool operator==(const Flags&) const = default;
};

// Must keep the field order of `Flags`, because the values are matched by position.
Flags flagsOf(const WorkstationPluginView& view) {
  return {view.canInstall, view.canStart, view.canStop, view.canUninstall, view.canUpdate};
}

// Failure text for a flag mismatch, with each flag shown as 1 or 0.
QString text(const Flags& f) {
  return QStringLiteral("install=%1 start=%2 stop=%3 uninstall=%4 update=%5")
      .arg(f.install)
      .arg(f.start)
      .arg(f.stop)
      .arg(f.uninstall)
      .arg(f.update);
}

// Each row combines a catalog entry, a registry record, health, whether this manager holds the
// process, a busy status and an action error, then states the one status and five flags that must
// follow.
TEST(WorkstationPluginViewsTest, StatusAndActionsFollowTheirRules) {
  struct Case {
    const char* name;
    std::optional<WorkstationPluginManifest> manifest;
    std::optional<InstalledWorkstationPluginRecord> record;
    bool healthy;
    bool held;
    std::optional<Status> busy;
    std::optional<QString> actionError;
    Status status;
    Flags flags;
  };
  const QString id = QStringLiteral("p");
  const auto m = [&](const QString& version) { return manifest(id, version); };
  const auto r = [&](const QString& version) { return record(id, version); };
  // Neighbouring rows differ in few inputs, so a failure points at one rule. Catalog 1.1.0 over
  // installed 1.0.0 reads as updateAvailable both times, but canUpdate is set only in the stopped
  // row; while running, stop has to come first. Catalog 0.9.0 over 1.0.0 also counts as an update,
  // so the expected rule is a differing version, not a newer one. A plugin that is healthy but not
  // held here allows no action at all.
  const Case cases[] = {
      {"catalog only", m("1.0.0"), {}, false, false, {}, {}, Status::notInstalled, {true, false, false, false, false}},
      {"catalog only, no package here", manifest(id, "1.0.0", {}, false), {}, false, false, {}, {},
       Status::notInstalled, {false, false, false, false, false}},
      {"installed, stopped", m("1.0.0"), r("1.0.0"), false, false, {}, {}, Status::installed,
       {false, true, false, true, false}},
      {"running here", m("1.0.0"), r("1.0.0"), true, true, {}, {}, Status::running, {false, false, true, true, false}},
      {"held here, health failing", m("1.0.0"), r("1.0.0"), false, true, {}, {}, Status::running,
       {false, false, true, true, false}},
      {"running outside", m("1.0.0"), r("1.0.0"), true, false, {}, {}, Status::running,
       {false, false, false, false, false}},
      {"update while running here", m("1.1.0"), r("1.0.0"), true, true, {}, {}, Status::updateAvailable,
       {false, false, true, true, false}},
      {"update while stopped", m("1.1.0"), r("1.0.0"), false, false, {}, {}, Status::updateAvailable,
       {false, true, false, true, true}},
      {"catalog older than installed", m("0.9.0"), r("1.0.0"), false, false, {}, {}, Status::updateAvailable,
       {false, true, false, true, true}},
      {"incompatible", manifest(id, "1.0.0", QStringLiteral("9.0.0")), r("1.0.0"), false, false, {}, {},
       Status::incompatible, {false, false, false, true, false}},
      {"local only", {}, r("2.0.0"), false, false, {}, {}, Status::installed, {false, true, false, true, false}},
      {"failed action, stopped", m("1.0.0"), r("1.0.0"), false, false, {}, QStringLiteral("插件启动后未通过健康检查"),
       Status::error, {false, true, false, true, false}},
      {"busy", m("1.0.0"), r("1.0.0"), false, false, Status::starting, QStringLiteral("ignored while busy"),
       Status::starting, {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    // A row without a manifest leaves the catalog absent altogether, rather than present with an
    // empty list.
    std::optional<WorkstationPluginCatalog> catalog;
    if (c.manifest) catalog = WorkstationPluginCatalog{std::nullopt, {*c.manifest}};
    WorkstationPluginManagerSnapshot snapshot;
    // Health and external flags exist only for installed plugins, so the catalog-only rows also
    // check that missing map entries are handled.
    if (c.record) {
      snapshot.records.emplace_back(id, *c.record);
      snapshot.healthy[id] = c.healthy;
      // External means something answers the health check though this manager holds no process:
      // healthy and not held gives true, while healthy and held, or unhealthy, gives false.
      snapshot.external[id] = c.healthy && !c.held;
    }
    // Kept apart from health, which is what lets the row with a held process and a failing check
    // still expect running.
    if (c.held) snapshot.running.insert(id);
    WorkstationPluginViewInputs inputs{QStringLiteral("2.0.1.0"), QStringLiteral("x64"), QStringLiteral("linux"), {}, {}};
    if (c.busy) inputs.busy[id] = *c.busy;
    if (c.actionError) inputs.errors[id] = *c.actionError;
    const auto views = buildWorkstationPluginViews(catalog, snapshot, inputs);
    // A manifest and a record with the same id must merge into a single view. The assertion is
    // fatal because the lines below index the first element.
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views[0].status, c.status) << c.name << ": " << label(views[0].status).toStdString();
    EXPECT_EQ(flagsOf(views[0]), c.flags) << c.name << ": " << text(flagsOf(views[0])).toStdString();
    // Holds for the busy row too: the error does not change its status from starting, yet its text
    // must still reach the view.
    EXPECT_EQ(views[0].errorMessage, c.actionError) << c.name;
    EXPECT_EQ(views[0].pluginId(), id) << c.name;
  }
}

// A repeated id keeps the position of its first entry and the content of its last: b 1.0.0, a, b
// 2.0.0 must come out as b 2.0.0, then a.
TEST(WorkstationPluginViewsTest, CatalogOrderThenLocalOnlyAndRepeatedIdsKeepTheLaterEntry) {
  WorkstationPluginCatalog catalog;
  WorkstationPluginManifest firstB = manifest(QStringLiteral("b"), QStringLiteral("1.0.0"));
  WorkstationPluginManifest laterB = manifest(QStringLiteral("b"), QStringLiteral("2.0.0"));
  // The id is the same for both entries, so a distinct name is what shows which one survived.
  laterB.name = QStringLiteral("后来的 b");
  catalog.plugins = {firstB, manifest(QStringLiteral("a"), QStringLiteral("1.0.0")), laterB};
  WorkstationPluginManagerSnapshot snapshot;
  // Deliberately not alphabetical: z-local has to stay ahead of c-local, so a sorted result would
  // fail. The id a is also in the catalog and must appear once, at its catalog position.
  snapshot.records = {{QStringLiteral("z-local"), record(QStringLiteral("z-local"), QStringLiteral("3.0.0"))},
                      {QStringLiteral("a"), record(QStringLiteral("a"), QStringLiteral("1.0.0"))},
                      {QStringLiteral("c-local"), record(QStringLiteral("c-local"), QStringLiteral("1.0.0"))}};
  // This is an error reported by the manager's snapshot, unlike the table's action errors, which
  // go in through the inputs.
  snapshot.errors[QStringLiteral("c-local")] = QStringLiteral("插件进程仍在运行，健康检查暂未通过");
  const WorkstationPluginViewInputs inputs{QStringLiteral("2.0.1.0"), QStringLiteral("x64"), QStringLiteral("linux"), {}, {}};
  const auto views = buildWorkstationPluginViews(catalog, snapshot, inputs);
  QStringList ids;
  for (const auto& view : views) ids.append(view.pluginId());
  EXPECT_EQ(ids, (QStringList{"b", "a", "z-local", "c-local"}));
  EXPECT_EQ(views[0].manifest->name, QStringLiteral("后来的 b"));
  EXPECT_FALSE(views[2].manifest.has_value());
  EXPECT_EQ(views[3].errorMessage, QStringLiteral("插件进程仍在运行，健康检查暂未通过"));
  EXPECT_EQ(views[3].status, Status::installed);  // a snapshot error alone is not a failed action

  // Without a catalog: only the registry, in its order.
  const auto local = buildWorkstationPluginViews(std::nullopt, snapshot, inputs);
  // b drops out because it has no record, and a is now listed from its record alone.
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].pluginId(), QStringLiteral("z-local"));
}

// Pairs statuses with the tone they are shown in. An action in progress has its own tone, and
// incompatible is kept distinct from the danger tone of an error.
TEST(WorkstationPluginViewsTest, StatusTones) {
  const std::pair<Status, WorkstationPluginStatusTone> cases[] = {
      {Status::running, WorkstationPluginStatusTone::success},
      {Status::updateAvailable, WorkstationPluginStatusTone::warning},
      {Status::error, WorkstationPluginStatusTone::danger},
      {Status::incompatible, WorkstationPluginStatusTone::accent},
      {Status::installing, WorkstationPluginStatusTone::primaryText},
      {Status::stopping, WorkstationPluginStatusTone::primaryText},
      {Status::notInstalled, WorkstationPluginStatusTone::mutedText},
      {Status::installed, WorkstationPluginStatusTone::mutedText},
  };
  for (const auto& [status, tone] : cases) EXPECT_EQ(statusTone(status), tone) << label(status).toStdString();
}

}  // namespace

// ---- the notifier over the real manager ---------------------------------------------------------

namespace {

using namespace std::chrono_literals;

// Takes the pointer by value so the coroutine frame holds its own copy across the await. A
// coroutine lambda would instead read its captures from a closure that may already be gone.
QCoro::Task<void> disposeManager(std::shared_ptr<WorkstationPluginManagerService> service) { co_await service->dispose(); }

// The catalog is unreachable (a closed loopback port), so the state lists the registry alone.
class WorkstationPluginNotifierTest : public plugin_test::PluginRuntimeTest {
 protected:
  void SetUp() override {
    PluginRuntimeTest::SetUp();
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    const auto certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    // Nothing listens on this port, so fetching the catalog fails and the state has to carry an
    // error.
    const QString origin = QStringLiteral("https://127.0.0.1:%1/").arg(plugin_test::freeLoopbackPort());
    QProcessEnvironment environment;
    environment.insert(kDiagnosticsDirVariable, path(QStringLiteral("diagnostics")));
    environment.insert(kDiagnosticsCaCertVariable, certificates.authorityPath);
    environment.insert(kDiagnosticsHttpsOriginVariable, origin);
    environment.insert(kPluginCatalogOverrideVariable, origin + QStringLiteral("workstation-plugins/current/catalog.json"));
    WorkstationPluginManagerService* raw = service.get();
    // The fixture keeps ownership of the manager; the empty deleter lets the provider share it
    // without deleting it a second time.
    std::shared_ptr<WorkstationPluginManagerService> shared(raw, [](WorkstationPluginManagerService*) {});
    container = std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
        workstationPluginCatalogServiceProvider.overrideWith([environment](platform::Ref& ref) {
          auto catalogs = std::make_shared<WorkstationPluginCatalogService>(environment);
          ref.onDispose([catalogs] { catalogs->dispose(); });
          return catalogs;
        }),
        workstationPluginManagerServiceProvider.overrideWith([shared](platform::Ref& ref) {
          ref.onDispose([shared] { return disposeManager(shared); });
          return shared;
        }),
    });
  }
  // The container goes first, and its disposal is awaited, because its overrides borrow the
  // manager that belongs to the base fixture.
  void TearDown() override {
    testing_support::runTask(container->disposeAsync(), 60s);
    container.reset();
    PluginRuntimeTest::TearDown();
  }
  WorkstationPluginManagerState current() { return container->read(workstationPluginManagerProvider); }
  // Reads a fresh state on each call and returns a copy, since that state is gone once the
  // function returns. Empty when the id is not listed.
  std::optional<WorkstationPluginView> viewOf(const QString& id) {
    for (const auto& view : current().plugins) {
      if (view.pluginId() == id) return view;
    }
    return std::nullopt;
  }

  std::unique_ptr<platform::ProviderContainer> container;
};

TEST_F(WorkstationPluginNotifierTest, FirstLoadOnTheNextTurnThenOneActionAtATimePerPackage) {
  const QString id = QStringLiteral("local-sample");
  // Installed before the first read of the provider, so the initial load already finds it in the
  // registry.
  installSample(id);
  const WorkstationPluginManagerState initial = current();
  EXPECT_TRUE(initial.isLoading);
  EXPECT_TRUE(initial.plugins.empty());
  // Waits for both conditions, as the end of loading alone would not show that the catalog attempt
  // had failed.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !current().isLoading && current().errorMessage; }, 30s));
  ASSERT_TRUE(viewOf(id).has_value());
  EXPECT_EQ(viewOf(id)->status, Status::installed);  // listed from the registry without a catalog
  EXPECT_FALSE(viewOf(id)->manifest.has_value());

  auto notifier = container->notifier(workstationPluginManagerProvider);
  // A QCoro task runs at once up to its first suspension, so the busy status is visible on the
  // next line without turning the event loop.
  QCoro::Task<void> first = notifier->startPlugin(id);
  EXPECT_EQ(viewOf(id)->status, Status::starting);
  EXPECT_FALSE(viewOf(id)->canStart || viewOf(id)->canUninstall);
  QCoro::Task<void> second = notifier->uninstallPlugin(id);
  EXPECT_TRUE(second.isReady());  // dropped while the start runs
  // Runs the pending start to its end. Had the uninstall been queued instead of dropped, the
  // running status expected next would be at risk.
  testing_support::runTask(std::move(first), 60s);
  EXPECT_EQ(viewOf(id)->status, Status::running);
  // Asks the manager directly, so the result does not rest on the notifier's state alone.
  EXPECT_TRUE(service->isRunningHere(id));
  // The catalog's failure stays through local loads.
  EXPECT_TRUE(current().errorMessage.has_value());
}

}  // namespace
