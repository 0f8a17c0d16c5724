#pragma once

// The user text of a refused or failed arm selection, from the controller's reason and details.

#include <QString>

#include <optional>

namespace core {

// First matching row; "contains" is a case-sensitive substring test on the details (absent
// details count as empty). A reason without a row of its own that the arm commands' table
// knows gives "连接没有成功：" + that table's text.
QString describeConnectFailure(const QString& reason, const std::optional<QString>& details = std::nullopt);

}  // namespace core
