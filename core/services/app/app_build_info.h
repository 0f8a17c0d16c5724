#pragma once

// What this build of the application says about itself to the desktop update check: its
// release, its build number (package information) and the platform and processor keys under
// which update manifests list its packages; and the application store it uploads programs to.

#include <QString>

#include <optional>

namespace core {

// The running desktop release.
QString appRunningVersion();  // "2.0.1.0"

// The build number of this build as text (the build setting PALOMET_BUILD_NUMBER).
QString appBuildNumber();

// The base address of the application store (the build setting PALOMET_APP_STORE_BASE), as it
// was given; empty in a build without a store.
QString appStoreBaseAddress();

// "windows", "macos" or "linux" by the system this build is for; no value on any other system
// (such a build has no update channel).
std::optional<QString> appUpdatePlatformKey();

// The running processor's architecture as manifests key it ("x64" on x86_64, "arm64" on
// aarch64, ...).
QString appUpdateArchitectureKey();

}  // namespace core
