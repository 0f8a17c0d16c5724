#pragma once

// The dialog that offers a found desktop update: the current and the latest version, the
// publication time and package size when known, the release notes, and "稍后" / "前往更新".

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>

class QWidget;

namespace core {
struct AppUpdateCheckResult;
}

// Completes when the dialog closes: true for "前往更新", false for "稍后" or a dismissal.
QCoro::Task<bool> showAppUpdateDialog(QWidget* context, core::AppUpdateCheckResult result);

// A publication time as the dialog shows it: local time, "yyyy-MM-dd HH:mm:ss" (no fraction).
QString formatUpdatePublicationTime(std::int64_t micros);
