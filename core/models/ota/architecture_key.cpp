/*
 * Reduces the spellings of a processor architecture to one key by an exact table lookup after
 * trimming and lower-casing, so that " AMD64" and "x86_64" both become "x64".
 */
#include "core/models/ota/architecture_key.h"

namespace core {

QString normalizeArchitectureKey(const QString& architecture) {
  const QString key = architecture.trimmed().toLower();
  struct Alias {
    const char* written;
    const char* normalized;
  };
  static constexpr Alias kAliases[] = {
      {"x64", "x64"},         {"amd64", "x64"},   {"x86_64", "x64"},      {"arm64", "arm64"}, {"aarch64", "arm64"},
      {"arm64-v8a", "arm64"}, {"x86", "x86"},     {"ia32", "x86"},        {"i386", "x86"},    {"i686", "x86"},
      {"arm", "arm"},         {"armeabi-v7a", "arm"}, {"universal", "universal"}, {"all", "universal"},
      {"any", "universal"},
  };
  for (const Alias& alias : kAliases) {
    if (key == QLatin1String(alias.written)) return QString::fromLatin1(alias.normalized);
  }
  // Keeping an unlisted name lets two equal spellings of it still match each other.
  return key;
}

}  // namespace core
