#pragma once

// Scrubbing of transport events before they leave the link (credentials, tokens, keys).

#include "platform/text/json_fwd.h"

#include <QString>

namespace core {

QString redactTransportText(const QString& text);
platform::ordered_json redactTransportValue(const platform::ordered_json& value);

}  // namespace core
