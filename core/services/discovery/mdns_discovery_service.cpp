/*
 * Keeps a list of arm controllers announced over mDNS and tests whether they can be reached. A
 * start creates a browser, listens to its events and then sets two timers, one for repeated
 * liveness probes and one that ends the searching display. Found services are resolved, and
 * resolved ones are listed and probed. Each start, stop and dispose raises generation_, so work
 * that resumes after a wait can tell that it belongs to an earlier run and leave the list alone.
 */
#include "core/services/discovery/mdns_discovery_service.h"

#include "core/communication/controller_endpoint_policy.h"
#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/detach.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"
#include "platform/text/json.h"

#include <QPointer>

#include <algorithm>

namespace core {

namespace {

using platform::MdnsEvent;
using platform::MdnsEventKind;
using platform::ordered_json;

std::string mdnsUtf8(const QString& text) { return text.toStdString(); }

ordered_json optionalText(const std::optional<QString>& text) {
  return text ? ordered_json(mdnsUtf8(*text)) : ordered_json(nullptr);
}

QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

void recordError(int generation, const char* stage, const QString& error) {
  GuiDiagnostics::recordCurrent(QStringLiteral("discovery_error"), [&] {
    return ordered_json{{"generation", generation}, {"stage", stage}, {"error", mdnsUtf8(error)}};
  });
}

}  // namespace

const platform::Provider<platform::MdnsBrowserFactory> mdnsBrowserFactoryProvider{
    [](platform::Ref&) -> platform::MdnsBrowserFactory { return &platform::createDnsSdBrowser; }};

MdnsDiscoveryService::MdnsDiscoveryService(Hooks hooks, platform::MdnsBrowserFactory browserFactory, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), browserFactory_(std::move(browserFactory)) {}

MdnsDiscoveryService::~MdnsDiscoveryService() {
  // Probes may still be waiting when no browser is held, as after a stop, so they are cancelled
  // whether or not dispose follows.
  cancelProbes();
  if (browser_ || subscription_) dispose();
}

// Whether `generation` is still the latest run and the page is mounted; without an isMounted hook
// the page counts as mounted.
bool MdnsDiscoveryService::isCurrent(int generation) const {
  return generation_ == generation && (!hooks_.isMounted || hooks_.isMounted());
}

void MdnsDiscoveryService::rebuild() {
  if (hooks_.rebuild && (!hooks_.isMounted || hooks_.isMounted())) hooks_.rebuild();
}

void MdnsDiscoveryService::setDiscoveryNotice(std::optional<QString> notice, std::optional<QString> serviceKey) {
  discoveryNotice_ = std::move(notice);
  discoveryNoticeServiceKey_ = std::move(serviceKey);
}

QCoro::Task<void> MdnsDiscoveryService::_startMdnsDiscovery() {
  // The service may be destroyed during a wait; self is null then, which is why the checks after
  // the waits test it first.
  QPointer<MdnsDiscoveryService> self(this);
  // Taken before the first wait, so a later start or stop outdates this run even while the BLE
  // scan is still stopping.
  const int g = ++generation_;
  if (hooks_.stopBleScan) co_await hooks_.stopBleScan();
  if (!self || !isCurrent(g)) co_return;
  co_await _disposeMdnsResources();
  if (!self || !isCurrent(g)) co_return;
  searchStopTimer_.stop();

  std::shared_ptr<platform::MdnsBrowser> browser;
  // Kept for the clean-up at the end, which has to wait: co_await is not allowed in a catch
  // handler.
  std::exception_ptr failure;
  try {
    browser = browserFactory_(kArmControlServiceType);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stored before the browser is first waited on, so a stop or a newer start can meanwhile take it
  // out and stop it.
  browser_ = browser;
  services_.clear();
  endpointHealth_.clear();
  livenessInFlight_.clear();
  isMdnsSearching_ = true;
  rebuild();

  std::shared_ptr<platform::Subscription> subscription;
  if (!failure) {
    try {
      // A factory that returns null takes the same failure path as one that throws.
      if (!browser) throw platform::MdnsException("no mDNS browser");
      co_await browser->initialize();
      if (!self || !isCurrent(g) || !ownsBrowser(browser)) {
        // This run was overtaken. It stops only its own browser, because browser_ may already hold
        // that of a newer run.
        co_await _disposeSpecificMdnsResources(browser, nullptr);
        co_return;
      }
      // The listener refers to the browser weakly, so that the browser's own event stream does not
      // keep it alive.
      std::weak_ptr<platform::MdnsBrowser> weakBrowser = browser;
      // Listening begins before start(), so the first events are not missed.
      subscription = std::make_shared<platform::Subscription>(browser->events().listen(
          [this, self, g, weakBrowser](const MdnsEvent& event) {
            if (self) handleEvent(g, weakBrowser, event);
          },
          {},
          [g](std::exception_ptr error) { recordError(g, "events", errorText(error)); }));
      subscription_ = subscription;
      co_await browser->start();
      if (self && isCurrent(g) && ownsBrowser(browser)) {
        livenessTimer_.startPeriodic(kMdnsLivenessInterval.get(), [this, self, g] {
          if (self) platform::detach(_probeAllMdnsServices(g), QStringLiteral("mDNS liveness"));
        });
        // Only the searching display ends after this time. The browser and the liveness timer run
        // on, so controllers that appear later are still listed.
        const auto searching = discoveryNotice_ ? kMdnsSearchingTimeWithNotice.get() : kMdnsSearchingTime.get();
        searchStopTimer_.start(searching, [this, self, g, weakBrowser] {
          if (!self || !isCurrent(g) || !ownsBrowser(weakBrowser.lock())) return;
          isMdnsSearching_ = false;
          rebuild();
        });
        co_return;
      }
      co_await _disposeSpecificMdnsResources(browser, subscription);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
  }

  recordError(g, "start", errorText(failure));
  // The mounted state is left out here on purpose of the clean-up: an unmounted page must still
  // release its browser. A different generation or browser means that another call has already
  // taken the resources.
  if (!self || generation_ != g || browser_ != browser) co_return;
  co_await _disposeMdnsResources();
  if (!self || !(!hooks_.isMounted || hooks_.isMounted())) co_return;
  isMdnsSearching_ = false;
  rebuild();
}

// Raising the generation first outdates a start that is still waiting and makes running probes
// drop their results. The listed services stay; the next start clears them.
QCoro::Task<void> MdnsDiscoveryService::_stopMdnsDiscovery() {
  QPointer<MdnsDiscoveryService> self(this);
  const int g = ++generation_;
  searchStopTimer_.stop();
  livenessTimer_.stop();
  co_await _disposeMdnsResources();
  if (!self || !isCurrent(g) || !isMdnsSearching_) co_return;
  isMdnsSearching_ = false;
  rebuild();
}

QCoro::Task<void> MdnsDiscoveryService::_disposeMdnsResources() {
  // Everything this step touches after its first wait is held locally: the page may be gone then.
  livenessTimer_.stop();
  // Both members are emptied before the wait, so a second call in the meantime finds nothing and
  // does not stop the same browser again.
  std::shared_ptr<platform::MdnsBrowser> browser = std::exchange(browser_, nullptr);
  std::shared_ptr<platform::Subscription> subscription = std::exchange(subscription_, nullptr);
  co_await _disposeSpecificMdnsResources(std::move(browser), std::move(subscription));
}

QCoro::Task<void> MdnsDiscoveryService::_disposeSpecificMdnsResources(std::shared_ptr<platform::MdnsBrowser> browser,
                                                                     std::shared_ptr<platform::Subscription> subscription) {
  // Cancelled before the browser is looked at, so events end even when it is missing or already
  // stopped.
  if (subscription) subscription->cancel();
  if (!browser || browser->isStopped()) co_return;
  try {
    co_await browser->stop();
  } catch (...) {
    // A browser that fails to stop is released all the same.
  }
}

// Does not wait, so the destructor can call it. The detached clean-up takes the browser and
// subscription out of the members before its first wait and then works on what it holds itself.
void MdnsDiscoveryService::dispose() {
  ++generation_;
  searchStopTimer_.stop();
  livenessTimer_.stop();
  cancelProbes();
  platform::detach(_disposeMdnsResources(), QStringLiteral("mDNS dispose"));
}

void MdnsDiscoveryService::cancelProbes() {
  *probesCancelled_ = true;
  // The member is emptied before the first cancel, so a probe that resumes and erases its handle
  // cannot disturb this loop.
  for (const auto& [handle, weak] : std::exchange(probeWaits_, {})) {
    if (const auto wait = weak.lock()) wait->cancel();
  }
}

void MdnsDiscoveryService::handleEvent(int g, const std::weak_ptr<platform::MdnsBrowser>& weakBrowser,
                                       const MdnsEvent& event) {
  const std::shared_ptr<platform::MdnsBrowser> browser = weakBrowser.lock();
  // Recorded before the check below, so events of an outdated run also appear, with both
  // generation numbers to tell them apart.
  GuiDiagnostics::recordCurrent(QStringLiteral("discovery_event"), [&] {
    return ordered_json{{"generation", g},
                        {"current_generation", generation_},
                        {"event", mdnsUtf8(platform::mdnsEventKindText(event.kind))},
                        {"owns_discovery", ownsBrowser(browser)}};
  });
  if (!isCurrent(g) || !ownsBrowser(browser)) return;
  switch (event.kind) {
    case MdnsEventKind::found:
      // The task uses its captures and not the service, which may be gone before the resolve ends.
      platform::detach(
          [browser, service = event.service, g]() -> QCoro::Task<void> {
            try {
              co_await browser->resolve(service);
            } catch (...) {
              recordError(g, "resolve", errorText(std::current_exception()));
            }
          },
          QStringLiteral("mDNS resolve"));
      return;
    case MdnsEventKind::resolveFailed:
      recordError(g, "resolve", event.error);
      return;
    case MdnsEventKind::resolved:
    case MdnsEventKind::updated:
      _upsertResolvedService(event.service);
      return;
    case MdnsEventKind::lost:
      removeLost(event.service);
      return;
  }
}

// Removes rows by controller id or by service name, so a lost record without an id still takes out
// the row of its name. The health entries to drop follow the ids of the removed rows, not that of
// the lost record.
void MdnsDiscoveryService::removeLost(const MdnsServiceRecord& lost) {
  const std::optional<QString> lostId = ControllerEndpointPolicy::controllerId(lost.attributes);
  std::vector<QString> removedIds;
  const auto removed = std::remove_if(services_.begin(), services_.end(), [&](const MdnsServiceRecord& listed) {
    const std::optional<QString> listedId = ControllerEndpointPolicy::controllerId(listed.attributes);
    const bool same = (lostId && listedId == lostId) || listed.name == lost.name;
    // remove_if applies the predicate exactly once to each element, so collecting the ids here
    // yields one for each removed row that has one.
    if (same && listedId) removedIds.push_back(*listedId);
    return same;
  });
  services_.erase(removed, services_.end());
  for (const QString& id : removedIds) endpointHealth_.remove(id);
  rebuild();
}

void MdnsDiscoveryService::_upsertResolvedService(const MdnsServiceRecord& service) {
  const std::optional<QString> id = ControllerEndpointPolicy::controllerId(service.attributes);
  GuiDiagnostics::recordCurrent(QStringLiteral("discovery_candidate"), [&] {
    ordered_json ips = ordered_json::array();
    for (const QString& ip : _getIpsFromService(service)) ips.push_back(mdnsUtf8(ip));
    return ordered_json{{"generation", generation_},
                        {"controller_id", optionalText(id)},
                        {"host", optionalText(service.host)},
                        {"ips", std::move(ips)},
                        {"port", _getControlWsPort(service)}};
  });
  // Listing, health and probes are all keyed by the controller id, so a record without one ends
  // here, after it has been noted in the diagnostics.
  if (!id) return;
  endpointHealth_.observeCandidate(*id);
  const auto listed = std::find_if(services_.begin(), services_.end(), [&](const MdnsServiceRecord& existing) {
    return ControllerEndpointPolicy::isSameController(service.attributes, existing.attributes);
  });
  if (listed == services_.end()) {
    services_.push_back(service);
  } else {
    *listed = service;  // the controller keeps its place
  }
  // The first controller resolved while a notice has no service key answers it; the stored key
  // keeps later ones from changing it.
  if (discoveryNotice_ && !discoveryNoticeServiceKey_) {
    discoveryNoticeServiceKey_ = _getServiceKey(service);
    discoveryNotice_ = kDiscoveryNoticeFound;
  }
  rebuild();

  if (hooks_.observeRemoteNames) {
    RemoteNames names;
    for (const QString& serial : _getAvailableSerials(service)) {
      names.emplace_back(serial, _getRemoteRobotDisplayName(service, serial));
    }
    hooks_.observeRemoteNames(names);
  }
  // Probes at once instead of waiting for the liveness timer; the call returns early when a probe
  // of this controller and generation is already running.
  platform::detach(_probeMdnsService(service, generation_), QStringLiteral("mDNS liveness"));
}

QCoro::Task<void> MdnsDiscoveryService::_probeAllMdnsServices(int g) {
  std::vector<QCoro::Task<void>> probes;
  // The copy keeps the loop valid should services_ change while the probes are being started.
  const std::vector<MdnsServiceRecord> copy = services_;
  probes.reserve(copy.size());
  for (const MdnsServiceRecord& service : copy) probes.push_back(_probeMdnsService(service, g));
  co_await platform::whenAll(std::move(probes));
}

QCoro::Task<void> MdnsDiscoveryService::_probeMdnsService(MdnsServiceRecord service, int g) {
  QPointer<MdnsDiscoveryService> self(this);
  const std::optional<QString> id = ControllerEndpointPolicy::controllerId(service.attributes);
  if (!id) co_return;
  // Generation 3 and id abc give 3:abc. With the number in the key, a late probe of an earlier run
  // neither blocks nor frees one of the new run.
  const QString key = QString::number(g) + QLatin1Char(':') + *id;
  if (livenessInFlight_.contains(key)) co_return;
  livenessInFlight_.insert(key);
  // The address test runs on its own (it owns what it uses); the probe waits for its outcome or
  // for the page's disposal, whichever comes first.
  auto outcome = std::make_shared<platform::OneShot<bool>>("mDNS liveness", platform::Resume::NextTurn);
  const int handle = nextProbeWait_++;
  probeWaits_.emplace(handle, outcome);
  // cancelProbes may have run before this wait was registered and so have missed it; the flag
  // makes up for that.
  if (*probesCancelled_) outcome->cancel();
  platform::detail::relayInto<bool>(
      liveness_.anyReachable(_getIpsFromService(service), _getControlWsPort(service), probesCancelled_), outcome);
  bool reachable = false;
  bool cancelled = false;
  try {
    reachable = co_await outcome->wait();
  } catch (const platform::CancelledError&) {
    cancelled = true;
  } catch (...) {
    // An address test that fails with an error counts as unreachable.
    reachable = false;
  }
  if (!self) co_return;  // the in-flight set went with the page
  probeWaits_.erase(handle);
  // A cancelled probe says nothing about the controller, so its key is freed and no result is
  // recorded.
  if (cancelled) {
    livenessInFlight_.remove(key);
    co_return;
  }
  GuiDiagnostics::recordCurrent(QStringLiteral("discovery_liveness"), [&] {
    return ordered_json{{"generation", g}, {"controller_id", mdnsUtf8(*id)}, {"reachable", reachable}};
  });
  // The controller may have been lost during the wait; its result is then dropped, as removeLost
  // has already removed its health entry.
  const bool stillListed = std::any_of(services_.begin(), services_.end(), [&](const MdnsServiceRecord& listed) {
    return ControllerEndpointPolicy::controllerId(listed.attributes) == id;
  });
  // The order of the tests matters: an outdated or unlisted result never reaches endpointHealth_,
  // and the page is rebuilt only when recordProbeResult returns true.
  if (isCurrent(g) && stillListed && endpointHealth_.recordProbeResult(*id, reachable)) rebuild();
  livenessInFlight_.remove(key);
}

}  // namespace core
