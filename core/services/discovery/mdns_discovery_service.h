#pragma once

// The connection page's mDNS search: generations of "_armcontrol._tcp" browsing, the list of
// resolved controller records keyed by controller id, and their liveness (a TCP check every 5 s
// feeding the endpoint health tracker).
//
// The page owns one instance and tells it, through its hooks, whether it is still mounted, how to
// rebuild, how to stop a running BLE scan first and where the advertised arm names go. Every
// asynchronous step re-checks after each wait that the page is mounted, that the generation it
// started with is still current and that its browser is still the page's browser; a late result is
// dropped without a message. Errors go only to the diagnostics journal.

#include "core/services/discovery/mdns_endpoint_health_tracker.h"
#include "core/services/discovery/mdns_endpoint_liveness_service.h"
#include "core/services/discovery/mdns_service_record.h"
#include "platform/async/durations.h"
#include "platform/async/first_of.h"
#include "platform/async/subscription.h"
#include "platform/async/timer.h"
#include "platform/mdns/mdns_browser.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace core {

// Interval of the liveness probe of every listed controller.
inline constexpr platform::NamedDuration kMdnsLivenessInterval{"discovery.liveness", std::chrono::milliseconds(5000)};
// How long the page shows the searching state after a start.
inline constexpr platform::NamedDuration kMdnsSearchingTime{"discovery.searching", std::chrono::milliseconds(12000)};
// The same while the provisioning notice shows.
inline constexpr platform::NamedDuration kMdnsSearchingTimeWithNotice{"discovery.searching_notice",
                                                                      std::chrono::milliseconds(45000)};

// The notices of the provisioning flow that the search turns positive.
inline const QString kDiscoveryNoticeWaiting = QStringLiteral("已完成配网，正在等待 mDNS 发现机械臂...");
inline const QString kDiscoveryNoticeFound = QStringLiteral("已找到新加入网络的机械臂，请在列表中选择后连接");

// How the connection page makes its browser: dns_sd by default; tests may override it.
extern const platform::Provider<platform::MdnsBrowserFactory> mdnsBrowserFactoryProvider;

class MdnsDiscoveryService : public QObject {
  Q_OBJECT

 public:
  // Serial and the name the controller advertises for it (none when it advertises none).
  using RemoteNames = std::vector<std::pair<QString, std::optional<QString>>>;

  struct Hooks {
    std::function<bool()> isMounted;                   // mounted and not disposed
    std::function<void()> rebuild;                     // the page redraws from this state
    std::function<QCoro::Task<void>()> stopBleScan;    // ends a running BLE scan first
    std::function<void(const RemoteNames&)> observeRemoteNames;
  };

  MdnsDiscoveryService(Hooks hooks, platform::MdnsBrowserFactory browserFactory, QObject* parent = nullptr);
  ~MdnsDiscoveryService() override;

  // Starts a new search generation: stops the BLE scan, releases the last browser, clears the
  // list and the health, creates, initialises and starts a browser.
  QCoro::Task<void> _startMdnsDiscovery();
  // Ends the current generation; the listed records stay until the next start.
  QCoro::Task<void> _stopMdnsDiscovery();
  // Cancels the liveness timer, the event subscription and the browser.
  QCoro::Task<void> _disposeMdnsResources();
  // The page's dispose: raises the generation, cancels the timers and releases the browser
  // without waiting.
  void dispose();

  bool isMdnsSearching() const { return isMdnsSearching_; }
  int generation() const { return generation_; }
  const std::vector<MdnsServiceRecord>& services() const { return services_; }
  const MdnsEndpointHealthTracker& endpointHealth() const { return endpointHealth_; }
  // The browser of the current generation (none between generations).
  const std::shared_ptr<platform::MdnsBrowser>& browser() const { return browser_; }
  bool isSearchStopTimerActive() const { return searchStopTimer_.isActive(); }
  // Keys ("generation:controller id") of the liveness probes that are running.
  const QSet<QString>& livenessInFlight() const { return livenessInFlight_; }
  bool isLivenessTimerActive() const { return livenessTimer_.isActive(); }

  // The provisioning flow's notice and the key of the first controller resolved while it shows.
  const std::optional<QString>& discoveryNotice() const { return discoveryNotice_; }
  const std::optional<QString>& discoveryNoticeServiceKey() const { return discoveryNoticeServiceKey_; }
  void setDiscoveryNotice(std::optional<QString> notice, std::optional<QString> serviceKey = std::nullopt);
  // Ends the searching state on screen only (the search-stop timer's work).
  void cancelSearchStopTimer() { searchStopTimer_.stop(); }

  // Adds or replaces one resolved record (the event handler's step; public for the list's tests).
  void _upsertResolvedService(const MdnsServiceRecord& service);

 private:
  bool isCurrent(int generation) const;
  bool ownsBrowser(const std::shared_ptr<platform::MdnsBrowser>& browser) const { return browser && browser_ == browser; }
  void rebuild();
  void handleEvent(int generation, const std::weak_ptr<platform::MdnsBrowser>& browser, const platform::MdnsEvent& event);
  void removeLost(const MdnsServiceRecord& lost);
  QCoro::Task<void> _probeAllMdnsServices(int generation);
  QCoro::Task<void> _probeMdnsService(MdnsServiceRecord service, int generation);
  // Ends every liveness probe in flight: their waits end at once and no further address is tried.
  void cancelProbes();
  static QCoro::Task<void> _disposeSpecificMdnsResources(std::shared_ptr<platform::MdnsBrowser> browser,
                                                         std::shared_ptr<platform::Subscription> subscription);

  Hooks hooks_;
  platform::MdnsBrowserFactory browserFactory_;
  bool isMdnsSearching_ = false;
  int generation_ = 0;
  std::shared_ptr<platform::MdnsBrowser> browser_;
  std::shared_ptr<platform::Subscription> subscription_;
  std::vector<MdnsServiceRecord> services_;
  platform::Timer searchStopTimer_;
  platform::Timer livenessTimer_;
  MdnsEndpointLivenessService liveness_;
  MdnsEndpointHealthTracker endpointHealth_;
  QSet<QString> livenessInFlight_;
  // Shared with every running probe's address test; set by the page's disposal.
  std::shared_ptr<bool> probesCancelled_ = std::make_shared<bool>(false);
  // The outcome each running probe waits for, failed with a cancellation by the disposal.
  std::map<int, std::weak_ptr<platform::OneShot<bool>>> probeWaits_;
  int nextProbeWait_ = 0;
  std::optional<QString> discoveryNotice_;
  std::optional<QString> discoveryNoticeServiceKey_;
};

}  // namespace core
