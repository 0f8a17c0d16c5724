/*
 * Wires the log service into the providers: the notifier watches the service, subscribes to its
 * stream and republishes each snapshot as its own state.
 */
#include "core/services/app/app_log_providers.h"


namespace core {

using platform::AsyncValue;
using platform::Ref;
using Entries = std::vector<AppLogEntry>;

namespace {
// Takes the pointer by value so that the coroutine itself keeps the service alive until dispose()
// has finished.
QCoro::Task<void> disposeService(std::shared_ptr<AppLogService> service) { co_await service->dispose(); }
}  // namespace

const platform::Provider<std::shared_ptr<AppLogService>> appLogServiceProvider{[](Ref& ref) {
  auto service = std::make_shared<AppLogService>();
  ref.onDispose([service] { return disposeService(service); });
  return service;
}};

AsyncValue<Entries> AppLogEntriesNotifier::build(Ref& ref) {
  const std::shared_ptr<AppLogService> service = ref.watch(appLogServiceProvider);
  // Ends with this build (a new service, or disposal); the stream delivers on a later turn.
  auto subscription = std::make_shared<platform::Subscription>(
      service->stream().listen([this](const Entries& snapshot) { setState(AsyncValue<Entries>::data(snapshot)); }));
  ref.onDispose([subscription] { subscription->cancel(); });
  // The stream emits only on a change, so without this first value the existing entries would not
  // show until the next one.
  return AsyncValue<Entries>::data(service->entries());
}

const platform::NotifierProvider<AppLogEntriesNotifier> appLogEntriesProvider;

}  // namespace core
