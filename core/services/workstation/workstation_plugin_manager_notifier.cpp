/*
 * Merges the downloaded catalog with the local snapshot of installed packages into the views a
 * page shows, and runs the user's actions on those packages. Each state is rebuilt from the last
 * catalog, a fresh snapshot, and the busy and error maps kept here, so an action's progress or
 * failure survives reloads that happen meanwhile. Loads can overlap: generation counters let only
 * the latest one write the state, and nothing is written once the notifier is unmounted. Actions
 * share one path, which marks the card busy, awaits the service, records a failure and reloads.
 * The providers at the end own the services and stop packages at exit.
 */
#include "core/services/workstation/workstation_plugin_manager_notifier.h"

#include "core/services/app/app_build_info.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/operator_error_text.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"
#include "platform/async/with_timeout.h"
#include "platform/text/text_form.h"

#include <algorithm>

namespace core {

using Status = WorkstationPluginRuntimeStatus;

// The manifest comes first, so a package known only from the registry still has its id; a view
// with neither gives an empty string.
QString WorkstationPluginView::pluginId() const {
  if (manifest) return manifest->pluginId;
  return record ? record->pluginId : QString();
}

// An empty optional means "keep", so a version, catalog or list can be replaced here but not
// cleared. The error differs: an update holding an optional<QString> is applied even when that
// optional is empty, which clears the message. Members without a parameter, such as
// registryProblem, carry over from this state.
WorkstationPluginManagerState WorkstationPluginManagerState::copyWith(
    std::optional<bool> newIsLoading, std::optional<QString> newGuiVersion,
    std::optional<WorkstationPluginCatalog> newCatalog, std::optional<std::vector<WorkstationPluginView>> newPlugins,
    ErrorUpdate newErrorMessage) const {
  WorkstationPluginManagerState copy = *this;
  if (newIsLoading) copy.isLoading = *newIsLoading;
  if (newGuiVersion) copy.guiVersion = newGuiVersion;
  if (newCatalog) copy.catalog = std::move(newCatalog);
  if (newPlugins) copy.plugins = std::move(*newPlugins);
  if (const auto* value = std::get_if<std::optional<QString>>(&newErrorMessage)) copy.errorMessage = *value;
  return copy;
}

WorkstationPluginStatusTone statusTone(Status status) {
  switch (status) {
    case Status::running: return WorkstationPluginStatusTone::success;
    case Status::updateAvailable: return WorkstationPluginStatusTone::warning;
    case Status::error: return WorkstationPluginStatusTone::danger;
    case Status::incompatible: return WorkstationPluginStatusTone::accent;
    case Status::installing:
    case Status::starting:
    case Status::stopping:
    case Status::uninstalling: return WorkstationPluginStatusTone::primaryText;
    case Status::notInstalled:
    case Status::installed: return WorkstationPluginStatusTone::mutedText;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status is left out.
  return WorkstationPluginStatusTone::mutedText;
}

// The result depends only on the arguments, one view per id. For example, a catalog listing A, B,
// A' and a registry holding B and C give the views A', B, C in that order.
std::vector<WorkstationPluginView> buildWorkstationPluginViews(const std::optional<WorkstationPluginCatalog>& catalog,
                                                               const WorkstationPluginManagerSnapshot& snapshot,
                                                               const WorkstationPluginViewInputs& inputs) {
  // 2. The catalog by id: a repeated id keeps the later manifest at the place of the first.
  std::vector<std::pair<QString, WorkstationPluginManifest>> manifests;
  if (catalog) {
    for (const WorkstationPluginManifest& manifest : catalog->plugins) {
      const auto it = std::find_if(manifests.begin(), manifests.end(),
                                   [&](const auto& pair) { return pair.first == manifest.pluginId; });
      if (it != manifests.end()) {
        it->second = manifest;
      } else {
        manifests.emplace_back(manifest.pluginId, manifest);
      }
    }
  }
  // 3. The ids: the catalog's, then the registered ones it lacks.
  QStringList ids;
  for (const auto& [id, manifest] : manifests) ids.append(id);
  for (const auto& [id, record] : snapshot.records) {
    if (!ids.contains(id)) ids.append(id);
  }

  std::vector<WorkstationPluginView> views;
  for (const QString& id : ids) {
    std::optional<WorkstationPluginManifest> manifest;
    for (const auto& [key, value] : manifests) {
      if (key == id) manifest = value;
    }
    std::optional<InstalledWorkstationPluginRecord> record;
    for (const auto& [key, value] : snapshot.records) {
      if (key == id) record = value;
    }
    // 4. The facts.
    const bool compatible = !manifest || manifest->isCompatibleWithGuiVersion(inputs.guiVersion);
    // False without a manifest, so a package that is registered but absent from the catalog can be
    // neither installed nor updated from here.
    const bool hasPackage = manifest && manifest->resolveForPlatform(inputs.archKey, inputs.platformKey).has_value();
    const bool installed = record.has_value();
    const bool healthy = snapshot.healthy.value(id, false);
    // Two separate facts: heldHere says the snapshot lists the package as running, healthy that it
    // is reported healthy. Either one makes it count as running, but only heldHere allows stopping
    // it.
    const bool heldHere = snapshot.running.contains(id);
    const bool running = heldHere || healthy;
    const bool external = snapshot.external.value(id, false);
    // Versions are compared as text: a catalog version below the installed one offers an update too.
    const bool updateAvailable = installed && manifest && record->version != manifest->version;
    const auto busyIt = inputs.busy.find(id);
    const std::optional<Status> busy =
        busyIt == inputs.busy.end() ? std::nullopt : std::optional<Status>(busyIt->second);
    const auto errorIt = inputs.errors.find(id);

    WorkstationPluginView view;
    view.manifest = manifest;
    view.record = record;
    view.healthy = healthy;
    // An error of the last action wins over one from the snapshot. Only the former also sets the
    // error status below; a snapshot error is shown beside whatever status applies.
    if (errorIt != inputs.errors.end()) {
      view.errorMessage = errorIt->second;
    } else if (snapshot.errors.contains(id)) {
      view.errorMessage = snapshot.errors.value(id);
    }
    // 5. The status, the first that applies.
    if (busy) {
      view.status = *busy;
    } else if (errorIt != inputs.errors.end()) {
      view.status = Status::error;
    } else if (!compatible) {
      view.status = Status::incompatible;
    } else if (updateAvailable) {
      // This comes before the running check, so a running package with another catalog version
      // shows updateAvailable. It still cannot be updated until it is stopped, as canUpdate
      // requires !running.
      view.status = Status::updateAvailable;
    } else if (installed) {
      view.status = running ? Status::running : Status::installed;
    } else {
      view.status = Status::notInstalled;
    }
    // 6. The actions, none while busy.
    if (!busy) {
      // The actions follow the facts, not the status: a package whose last action failed shows an
      // error but can still be started or installed again. With 1.2 installed, 1.1 in the catalog
      // and a package for this platform, canUpdate is true once it is idle and not external, while
      // canInstall stays false.
      view.canInstall = compatible && hasPackage && !installed;
      view.canStart = compatible && installed && !running;
      view.canStop = heldHere;
      view.canUninstall = installed && !external;
      view.canUpdate = compatible && updateAvailable && hasPackage && !running && !external;
    }
    views.push_back(std::move(view));
  }
  return views;
}

// ---- the notifier -----------------------------------------------------------------------------

namespace {

// What the page shows of a failure: the services' own Chinese messages as they are, anything
// else (a file or network failure) in the operator's words; its own text goes to the log.
QString failureText(const std::exception_ptr& error) {
  // Rethrowing is how a stored exception_ptr is sorted by type. The two service exceptions must be
  // tried before std::exception, or their own messages would be replaced by the general operator
  // text.
  try {
    std::rethrow_exception(error);
  } catch (const WorkstationPluginManagerException& e) {
    return e.message();
  } catch (const WorkstationPluginCatalogException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return operatorErrorText(e);
  } catch (...) {
    return QStringLiteral("未知错误");
  }
}

// The failed action's line in the application log: the text the card shows, the failure's own
// text and, where the layer below gave words of its own (the archive library's), those.
void logActionFailure(AppLogService& log, const QString& pluginId, const QString& shown, const std::exception_ptr& error) {
  AppLogService::ErrorOptions options;
  options.error = AppLogError::of(error);
  options.details.emplace_back(QStringLiteral("plugin_id"), platform::toJsonString(pluginId));
  try {
    // Rethrown only to reach the cause of a manager exception. The empty catch-all keeps other
    // kinds from escaping; their text is already in options.error.
    std::rethrow_exception(error);
  } catch (const WorkstationPluginManagerException& e) {
    if (!e.cause().isEmpty()) options.details.emplace_back(QStringLiteral("cause"), platform::toJsonString(e.cause()));
  } catch (...) {
  }
  log.error(QStringLiteral("workstation.plugins"), shown, options);
}

}  // namespace

WorkstationPluginManagerState WorkstationPluginManagerNotifier::build(platform::Ref& ref) {
  service_ = ref.watch(workstationPluginManagerServiceProvider);
  catalogService_ = ref.read(workstationPluginCatalogServiceProvider);
  log_ = ref.read(appLogServiceProvider);
  // The callbacks hold a weak pointer, so neither the service's listener nor the posted turn keeps
  // the notifier alive; each locks it and checks that it is mounted before refreshing.
  const std::weak_ptr<WorkstationPluginManagerNotifier> weak = weak_from_this();
  auto subscription = std::make_shared<platform::Subscription>(service_->listenChanges([weak](const QString&) {
    const auto self = weak.lock();
    if (self && self->isMounted()) platform::detach(self->refresh(false), QStringLiteral("plugin manager refresh"));
  }));
  // The subscription lives in a shared_ptr owned by this hook, so listening lasts exactly until
  // the ref is disposed and a rebuild does not leave a second listener behind.
  ref.onDispose([subscription] { subscription->cancel(); });
  // build can run more than once, but only the first run schedules the full load. It waits for the
  // next turn because refresh reads and sets the state, which exists only after build has returned
  // it.
  if (!started_) {
    started_ = true;
    platform::postToNextTurn([weak] {
      const auto self = weak.lock();
      if (self && self->isMounted()) platform::detach(self->refresh(true), QStringLiteral("plugin manager refresh"));
    });
  }
  return WorkstationPluginManagerState{};
}

bool WorkstationPluginManagerNotifier::isMounted() const { return ref().isCurrent(); }

QCoro::Task<void> WorkstationPluginManagerNotifier::refresh(bool reloadCatalog) {
  // Holds the notifier across the suspensions below; without it the last outside owner could
  // destroy it while a load is pending.
  const std::shared_ptr<WorkstationPluginManagerNotifier> self = shared_from_this();
  int generation = 0;
  // Only catalog reloads raise this counter. A change event that refreshes local data therefore
  // does not discard a catalog fetch under way.
  if (reloadCatalog) generation = ++catalogGeneration_;
  // Local data first: installed packages appear without waiting for the network, and a failed
  // download does not hide them.
  co_await refreshLocal();
  if (!reloadCatalog || !isMounted()) co_return;
  const std::shared_ptr<WorkstationPluginCatalogService> catalogs = catalogService_;
  std::optional<WorkstationPluginCatalog> fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await catalogs->fetchCatalog();
  } catch (...) {
    failure = std::current_exception();
  }
  // If reload 1 is still fetching when reload 2 starts, the counter is 2 and the late result of 1
  // is dropped, whether it is a catalog or a failure.
  if (!isMounted() || generation != catalogGeneration_) co_return;
  if (fetched) {
    // The empty optional<QString> in last place clears the former error. In the failure branch the
    // catalog argument is nullopt, so the last good catalog stays in use.
    setState(state().copyWith(std::nullopt, std::nullopt, *fetched, std::nullopt, std::optional<QString>()));
  } else {
    setState(state().copyWith(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::optional<QString>(failureText(failure))));
  }
  // The views still reflect the former catalog until this load rebuilds them.
  co_await refreshLocal();
}

QCoro::Task<void> WorkstationPluginManagerNotifier::refreshLocal() {
  const std::shared_ptr<WorkstationPluginManagerNotifier> self = shared_from_this();
  // Each local load takes a new number, and one that finishes after a newer one has started leaves
  // the state alone, so an older snapshot cannot overwrite a newer one.
  const int generation = ++localGeneration_;
  const std::shared_ptr<WorkstationPluginManagerService> service = service_;
  std::optional<WorkstationPluginManagerSnapshot> snapshot;
  std::exception_ptr failure;
  try {
    snapshot = co_await service->loadSnapshot();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isMounted() || generation != localGeneration_) co_return;
  if (!snapshot) {
    // The former views stay; only the loading mark ends and the message changes.
    setState(state().copyWith(false, std::nullopt, std::nullopt, std::nullopt, std::optional<QString>(failureText(failure))));
    co_return;
  }
  const QString version = appRunningVersion();
  // busy_, errors_ and the catalog are read after the await, so an action that began or ended
  // while the snapshot was loading is reflected in the views.
  const WorkstationPluginViewInputs inputs{version, service->currentArchKey(), service->currentPlatformKey(), busy_,
                                           errors_};
  WorkstationPluginManagerState next =
      state().copyWith(false, version, std::nullopt, buildWorkstationPluginViews(state().catalog, *snapshot, inputs));
  // copyWith has no parameter for this, so it is set on the copy; each successful load replaces
  // the former value.
  next.registryProblem = snapshot->registryProblem;
  setState(std::move(next));
}

// Shows the busy status at once instead of after a snapshot load. The view is built afresh with
// only its manifest, record and health, so its error text and allowed actions do not carry over.
// An id without a view changes no card.
void WorkstationPluginManagerNotifier::markBusy(const QString& pluginId, Status status) {
  WorkstationPluginManagerState current = state();
  std::vector<WorkstationPluginView> views = current.plugins;
  for (WorkstationPluginView& view : views) {
    if (view.pluginId() != pluginId) continue;
    WorkstationPluginView busy;
    busy.manifest = view.manifest;
    busy.record = view.record;
    busy.healthy = view.healthy;
    busy.status = status;
    view = busy;
  }
  setState(current.copyWith(std::nullopt, std::nullopt, std::nullopt, std::move(views)));
}

// The arguments are taken by value because they live in the coroutine frame and are needed after
// the caller has returned. An action that fails does not throw to the caller; the failure ends up
// in errors_ and in the log.
QCoro::Task<void> WorkstationPluginManagerNotifier::runPluginMutation(QString pluginId, Status status, Action action) {
  const std::shared_ptr<WorkstationPluginManagerNotifier> self = shared_from_this();
  // 1. One action at a time per package; a second one is dropped.
  if (busy_.contains(pluginId)) co_return;
  // 2. Busy, former error gone.
  busy_[pluginId] = status;
  errors_.erase(pluginId);
  markBusy(pluginId, status);
  // 3. The action; its failure stays on the card until the next action on the package.
  const std::shared_ptr<WorkstationPluginManagerService> service = service_;
  // Local copies, since a rebuild during the action may replace the members; the action and its
  // log line then still use the objects they began with.
  const std::shared_ptr<AppLogService> log = log_;
  try {
    // The lambda is itself a coroutine that reads its captures after suspending, so the closure
    // must outlive it. It does, because action is a parameter held in this frame until the await
    // ends.
    co_await action(service);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    errors_[pluginId] = failureText(failure);
    logActionFailure(*log, pluginId, errors_[pluginId], failure);
  }
  // 4. Idle again, then a local load.
  busy_.erase(pluginId);
  // The busy mark is removed before this load, so the rebuilt view gets its final status and its
  // actions back. It is removed even when unmounted; only the state is then left untouched.
  if (isMounted()) co_await refreshLocal();
}

// Not a coroutine itself: it hands back the task of runPluginMutation. The manifest is copied into
// the lambda, so the caller's object need not last.
QCoro::Task<void> WorkstationPluginManagerNotifier::installPlugin(WorkstationPluginManifest manifest) {
  const QString id = manifest.pluginId;
  return runPluginMutation(id, Status::installing,
                           [manifest](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->installPlugin(manifest);
                           });
}

QCoro::Task<void> WorkstationPluginManagerNotifier::startPlugin(QString pluginId) {
  return runPluginMutation(pluginId, Status::starting,
                           [pluginId](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->startPlugin(pluginId);
                           });
}

QCoro::Task<void> WorkstationPluginManagerNotifier::stopPlugin(QString pluginId) {
  return runPluginMutation(pluginId, Status::stopping,
                           [pluginId](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->stopPlugin(pluginId);
                           });
}

QCoro::Task<void> WorkstationPluginManagerNotifier::restartPlugin(QString pluginId) {
  // The card shows starting for the whole restart; there is no separate stopping phase.
  return runPluginMutation(pluginId, Status::starting,
                           [pluginId](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->restartPlugin(pluginId);
                           });
}

QCoro::Task<void> WorkstationPluginManagerNotifier::uninstallPlugin(QString pluginId) {
  return runPluginMutation(pluginId, Status::uninstalling,
                           [pluginId](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->uninstallPlugin(pluginId);
                           });
}

QCoro::Task<void> WorkstationPluginManagerNotifier::rollbackPlugin(QString pluginId) {
  // A rollback has no status of its own and is shown as installing.
  return runPluginMutation(pluginId, Status::installing,
                           [pluginId](std::shared_ptr<WorkstationPluginManagerService> service) -> QCoro::Task<void> {
                             co_await service->rollbackPlugin(pluginId);
                           });
}

// ---- providers --------------------------------------------------------------------------------

namespace {
// The by-value pointer keeps the service alive until its asynchronous dispose has finished, even
// if the provider has let go of it.
QCoro::Task<void> disposeManager(std::shared_ptr<WorkstationPluginManagerService> service) {
  co_await service->dispose();
}
}  // namespace

const platform::Provider<std::shared_ptr<WorkstationPluginCatalogService>> workstationPluginCatalogServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<WorkstationPluginCatalogService>();
      // The hook shares ownership, so the service still exists when it is closed; fetches in
      // flight then fail.
      ref.onDispose([service] { service->dispose(); });
      return service;
    }};

const platform::Provider<std::shared_ptr<WorkstationPluginManagerService>> workstationPluginManagerServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<WorkstationPluginManagerService>();
      // Awaited by the container's disposeAsync: packages do not outlive the application.
      ref.onDispose([service] { return disposeManager(service); });
      return service;
    }};

const platform::NotifierProvider<WorkstationPluginManagerNotifier> workstationPluginManagerProvider;

QCoro::Task<void> stopWorkstationPluginsForExit(platform::ProviderContainer& container) {
  // Asking exists first avoids creating the manager, through read, only to stop it again.
  if (container.isDisposed() || !container.exists(workstationPluginManagerServiceProvider)) co_return;
  const std::shared_ptr<WorkstationPluginManagerService> service = container.read(workstationPluginManagerServiceProvider);
  // The wait is bounded so that a package that will not stop cannot hold up the exit without end.
  // The provider's own hook disposes the same service when the container goes, so dispose has to
  // accept a second call.
  co_await platform::withTimeout(service->dispose(), kPluginExitStopLimit.get(), "能力包退出");
}

}  // namespace core
