#include "core/communication/transport_redaction.h"

#include "platform/text/json.h"

namespace core {

// Stand-in until the diagnostics redaction lands: values pass unchanged.
QString redactTransportText(const QString& text) { return text; }

platform::ordered_json redactTransportValue(const platform::ordered_json& value) { return value; }

}  // namespace core
