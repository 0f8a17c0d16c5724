/*
 * Answers each question from values fixed when the program is compiled, except the processor key,
 * which is asked of the running system on every call.
 */
#include "core/services/app/app_build_info.h"

#include "core/models/ota/architecture_key.h"

#include <QSysInfo>

#ifndef PALOMET_BUILD_NUMBER
#define PALOMET_BUILD_NUMBER "0"
#endif
#ifndef PALOMET_APP_STORE_BASE
#define PALOMET_APP_STORE_BASE ""
#endif

namespace core {

QString appRunningVersion() { return QStringLiteral("2.0.1.0"); }

// QStringLiteral takes only a string literal, so the setting must be defined with its quotes, not
// as a bare number.
QString appBuildNumber() { return QStringLiteral(PALOMET_BUILD_NUMBER); }

QString appStoreBaseAddress() { return QString::fromUtf8(PALOMET_APP_STORE_BASE); }

std::optional<QString> appUpdatePlatformKey() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return std::nullopt;
#endif
}

QString appUpdateArchitectureKey() { return normalizeArchitectureKey(QSysInfo::currentCpuArchitecture()); }

}  // namespace core
