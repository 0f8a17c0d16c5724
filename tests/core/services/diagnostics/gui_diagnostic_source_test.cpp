#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/services/update_server_sources.h"
#include "core/communication/io_errors.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const QUrl kDefault(QStringLiteral("https://updates.example.test/gui-halvorn/current/manifest.json"));
const QString kRefused = QStringLiteral("Private fixture source requires an explicit diagnostic HTTPS loopback origin and CA");

// Each row: the variables set besides the override, the override, and the address used or the
// refusal.
TEST(GuiDiagnosticSourceTest, OverrideTable) {
  const QString run = QStringLiteral("run");  // diagnostics directory and certificate set
  struct Case {
    QString variables;  // "run", "dir" (directory only), "ca" (certificate only), "" (none)
    QString origin;     // KESTRIX_HIL_HTTPS_ORIGIN (absent when empty)
    QString override;   // the override variable's value (absent when empty)
    QString result;     // the address, or the refusal
  } cases[] = {
      {"", "", "", kDefault.toString()},
      {"run", "https://127.0.0.1:8443", "", kDefault.toString()},
      {"", "", "   ", kDefault.toString()},  // blanks count as unset
      {"run", "https://127.0.0.1:8443", "https://127.0.0.1:8443/m.json?v=2",
       "https://127.0.0.1:8443/m.json?v=2"},
      {"run", "https://127.0.0.1:8443/", " https://127.0.0.1:8443/m.json ", "https://127.0.0.1:8443/m.json"},
      {"run", "https://localhost:9000", "https://LOCALHOST:9000/a", "https://localhost:9000/a"},
      {"run", "https://[::1]:9000", "https://[::1]:9000/a", "https://[::1]:9000/a"},
      // Refused: no diagnostics run, or only half of one.
      {"", "https://127.0.0.1:8443", "https://127.0.0.1:8443/m.json", kRefused},
      {"dir", "https://127.0.0.1:8443", "https://127.0.0.1:8443/m.json", kRefused},
      {"ca", "https://127.0.0.1:8443", "https://127.0.0.1:8443/m.json", kRefused},
      // Refused: not a loopback https address, user information, a fragment.
      {"run", "https://127.0.0.1:8443", "http://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://updates.example.com", "https://updates.example.com/m.json", kRefused},
      {"run", "https://127.0.0.1:8443", "https://user@127.0.0.1:8443/m.json", kRefused},
      {"run", "https://127.0.0.1:8443", "https://127.0.0.1:8443/m.json#x", kRefused},
      {"run", "https://127.0.0.1:8443", "not an address", kRefused},
      // Refused: the origin differs from the override's, or is not a bare origin.
      {"run", "", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://localhost:8443", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://127.0.0.1:8444", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "http://127.0.0.1:8443", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://127.0.0.1:8443/base", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://127.0.0.1:8443/?q=1", "https://127.0.0.1:8443/m.json", kRefused},
      {"run", "https://me@127.0.0.1:8443", "https://127.0.0.1:8443/m.json", kRefused},
  };
  for (const Case& c : cases) {
    QProcessEnvironment env;
    if (c.variables == run || c.variables == QLatin1String("dir")) env.insert(kDiagnosticsDirVariable, "/tmp/d");
    if (c.variables == run || c.variables == QLatin1String("ca")) env.insert(kDiagnosticsCaCertVariable, "/tmp/ca.pem");
    if (!c.origin.isEmpty()) env.insert(kDiagnosticsHttpsOriginVariable, c.origin);
    if (!c.override.isEmpty()) env.insert(kGuiUpdateManifestOverrideVariable, c.override);
    QString got;
    try {
      got = resolveGuiDiagnosticSource(kDefault, kGuiUpdateManifestOverrideVariable, env).toString();
    } catch (const StateError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.variables.toStdString() << " | " << c.origin.toStdString() << " | "
                             << c.override.toStdString();
  }
}

TEST(GuiDiagnosticSourceTest, StationAddressesOnTheUpdateServer) {
  const QString base = updateServerBaseAddress();
  EXPECT_TRUE(base.startsWith(QStringLiteral("https://")));
  EXPECT_TRUE(base.endsWith(u'/'));
  EXPECT_EQ(defaultFirmwareManifestUri().toString(), base + "hardware-halvorn/current/manifest.json");
  EXPECT_EQ(defaultPluginCatalogUri().toString(), base + "workstation-plugins/current/catalog.json");
  const ProductAppSpec spec = defaultStationProductAppSpec();
  EXPECT_EQ(spec, (ProductAppSpec{ProductKind::halvorn, "Lumaveril Halvorn", "Lumaveril-Halvorn", "gui-halvorn",
                                  base + "hardware-halvorn/current/manifest.json"}));
  EXPECT_EQ(guiUpdateManifestUri(spec, QProcessEnvironment()).toString(), base + "gui-halvorn/current/manifest.json");
}

}  // namespace
}  // namespace core
