#pragma once

// Where the job pages (assembly, print-bed pickup) find the local workstation service. The pages
// offer no field for it: they always use this provider's address, which is the service's fixed
// local port in the application and a test peer's address in tests (which override it).

#include "platform/providers/provider.h"

#include <QString>

namespace core {

inline const QString kWorkstationServiceDefaultBaseUrl = QStringLiteral("http://127.0.0.1:8893");

// Default: kWorkstationServiceDefaultBaseUrl.
extern const platform::Provider<QString> workstationServiceBaseUrlProvider;

}  // namespace core
