// The workstation plugin catalog as the capability center reads it (decoded, then every
// manifest). It fails only with a format or type error; what it reads has valid ids and
// versions, a package for every platform it keeps, variable names that are unique, and each
// package's start entry reads the same once written back.

#include "core/models/workstation/workstation_plugin.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/errors.h"
#include "platform/text/json_decode.h"

#include <nlohmann/json.hpp>

#include <QSet>

#include <string_view>

namespace {

void checkPackage(const core::WorkstationPluginPackageInfo& package) {
  FUZZ_CHECK(package.url.has_value() != package.localDirectory.has_value());
  if (package.url) FUZZ_CHECK(package.sha256 && package.size && *package.size > 0);
  const core::WorkstationPluginEntry& entry = package.entry;
  QSet<QString> names;
  for (const auto& [name, value] : entry.environment) {
    FUZZ_CHECK(!names.contains(name));
    names.insert(name);
  }
  for (const QString& arg : entry.args) FUZZ_CHECK(!arg.isEmpty() && arg == arg.trimmed());
  FUZZ_CHECK(core::WorkstationPluginEntry::fromJson(entry.toJson()) == entry);
}

}  // namespace

PALOMET_FUZZ_TARGET(plugin_catalog) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::WorkstationPluginCatalog catalog;
  try {
    catalog = core::WorkstationPluginCatalog::fromJson(platform::decodeJson(text));
  } catch (const platform::FormatException&) {
    return 0;
  } catch (const platform::TypeError&) {
    return 0;
  }
  for (const core::WorkstationPluginManifest& manifest : catalog.plugins) {
    FUZZ_CHECK(core::isValidWorkstationPluginId(manifest.pluginId));
    FUZZ_CHECK(core::isValidWorkstationPluginVersion(manifest.version));
    FUZZ_CHECK(!manifest.platforms.empty());
    for (const auto& [key, channel] : manifest.platforms) {
      FUZZ_CHECK(channel.defaultPackage || !channel.variants.empty());
      if (channel.defaultPackage) checkPackage(*channel.defaultPackage);
      for (const auto& [arch, package] : channel.variants) checkPackage(package);
      (void)manifest.resolveForPlatform(QStringLiteral("x64"), key);
    }
    (void)manifest.isCompatibleWithGuiVersion(QStringLiteral("1.2.3"));
  }
  return 0;
}
