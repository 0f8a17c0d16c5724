#pragma once

// The shell's fixture with the loopback update server: a private test CA, the server serving the
// station's desktop update manifest, and the update service pointed at it for Windows on x64
// with build number 1000 (the platform may be changed, or taken away, by the test) and opening
// package addresses through a recording launcher.

#include "core/services/app/app_update_service.h"
#include "platform/desktop/url_launcher.h"
#include "platform/text/json.h"
#include "tests/station/shell_test_support.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QTemporaryDir>

namespace shell_test {

inline const QString kManifestPath = QStringLiteral("/gui-halvorn/current/manifest.json");

// A manifest of `version` with one Windows package of 4096 bytes, and the members of `extra`.
inline platform::ordered_json windowsUpdateManifest(const char* version,
                                                    platform::ordered_json extra = platform::ordered_json::object()) {
  platform::ordered_json m{{"version", version},
                           {"platforms", {{"windows", {{"url", "https://u.example/win.exe"}, {"size", 4096}}}}}};
  for (auto& [key, value] : extra.items()) m[key] = value;
  return m;
}
inline QByteArray jsonBody(const platform::ordered_json& json) { return QByteArray::fromStdString(json.dump()); }

class UpdateServerShellTest : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.isValid());
    certificates = tools::TestCertificates::create(pki.path());
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    ShellTest::SetUp();
  }

  QProcessEnvironment environment() override { return updateManifestEnvironment(server.url(kManifestPath)); }
  std::vector<platform::Override> overrides() override {
    std::vector<platform::Override> o = ShellTest::overrides();
    core::AppUpdateServiceOptions options;
    options.resolvePlatform = [platform = platformKey] { return *platform; };
    options.resolveArchitecture = [] { return QStringLiteral("x64"); };
    options.readBuildNumber = [] { return QStringLiteral("1000"); };
    options.trustedAuthorities = {certificates.authority};
    options.urlLauncher = launcher;
    o.push_back(core::appUpdateServiceOptionsProvider.overrideWithValue(options));
    return o;
  }

  // How many times the manifest was asked for.
  int manifestRequests() const {
    int n = 0;
    for (const auto& request : server.requests()) n += request.target == kManifestPath.toUtf8() ? 1 : 0;
    return n;
  }

  QTemporaryDir pki;
  tools::TestCertificates certificates;
  tools::UpdateServer server;
  std::shared_ptr<std::optional<QString>> platformKey =
      std::make_shared<std::optional<QString>>(QStringLiteral("windows"));
  std::shared_ptr<platform::RecordingUrlLauncher> launcher = std::make_shared<platform::RecordingUrlLauncher>();
};

}  // namespace shell_test
