#pragma once

// The application log as providers: the one service every part writes to, and its entries as a
// live list for the log page.

#include "core/models/app_log_entry.h"
#include "core/services/app/app_log_service.h"
#include "platform/providers/async_value.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <memory>
#include <vector>

namespace core {

// Start-up overrides it at the root scope with the instance it created (and never disposes);
// the provider's own factory makes a memory-only service that is disposed with the provider.
extern const platform::Provider<std::shared_ptr<AppLogService>> appLogServiceProvider;

// The service's entries (oldest first) at once, then every snapshot of its change stream.
class AppLogEntriesNotifier : public platform::Notifier<platform::AsyncValue<std::vector<AppLogEntry>>> {
 public:
  platform::AsyncValue<std::vector<AppLogEntry>> build(platform::Ref& ref) override;
};

extern const platform::NotifierProvider<AppLogEntriesNotifier> appLogEntriesProvider;

}  // namespace core
