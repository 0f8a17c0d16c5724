#pragma once

// Processor architecture names as update manifests and plugin catalogs write them, brought to
// one key per architecture so that a package can be chosen for the running machine.

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace core {

// Trimmed and lower-cased, then: "x64", "amd64", "x86_64" -> "x64"; "arm64", "aarch64",
// "arm64-v8a" -> "arm64"; "x86", "ia32", "i386", "i686" -> "x86"; "arm", "armeabi-v7a" -> "arm";
// "universal", "all", "any" -> "universal"; anything else stays as it is (trimmed, lower-case).
QString normalizeArchitectureKey(const QString& architecture);

// The package of a platform for `architecture`: without variants the default one; else the
// first variant (in document order) whose normalised key equals the normalised architecture;
// else the variant keyed exactly "universal", "all" or "any" (in this order); else the default
// one (may be none).
template <typename Package>
std::optional<Package> choosePackageForArchitecture(const std::optional<Package>& defaultPackage,
                                                    const std::vector<std::pair<QString, Package>>& variants,
                                                    const QString& architecture) {
  if (variants.empty()) return defaultPackage;
  const QString wanted = normalizeArchitectureKey(architecture);
  for (const auto& [key, package] : variants) {
    if (normalizeArchitectureKey(key) == wanted) return package;
  }
  for (const char* fallback : {"universal", "all", "any"}) {
    for (const auto& [key, package] : variants) {
      if (key == QLatin1String(fallback)) return package;
    }
  }
  return defaultPackage;
}

}  // namespace core
