#pragma once

// What producers hand to the application log: details as an insertion-ordered list of names and
// values of any JSON kind (the log turns each value into its text form), and the callback
// through which the link observers write entries.

#include "core/models/app_log_entry.h"
#include "platform/text/json.h"

#include <QString>

#include <functional>
#include <utility>
#include <vector>

namespace core {

using AppLogDetails = std::vector<std::pair<QString, platform::ordered_json>>;

// Level, message and details of one entry; the owner of the sink chooses the category.
using AppLogSink = std::function<void(AppLogLevel level, const QString& message, const AppLogDetails& details)>;

}  // namespace core
