#pragma once

// Processor architecture names as update manifests and plugin catalogs write them, brought to
// one key per architecture so that a package can be chosen for the running machine.

#include <QString>

namespace core {

// Trimmed and lower-cased, then: "x64", "amd64", "x86_64" -> "x64"; "arm64", "aarch64",
// "arm64-v8a" -> "arm64"; "x86", "ia32", "i386", "i686" -> "x86"; "arm", "armeabi-v7a" -> "arm";
// "universal", "all", "any" -> "universal"; anything else stays as it is (trimmed, lower-case).
QString normalizeArchitectureKey(const QString& architecture);

}  // namespace core
