#pragma once

// The user text of a refused or failed arm selection, from the controller's reason and details.

#include <QString>

#include <optional>

namespace core {

// First matching row; "contains" is a case-sensitive substring test on the details (absent
// details count as empty).
QString describeConnectFailure(const QString& reason, const std::optional<QString>& details = std::nullopt);

}  // namespace core
