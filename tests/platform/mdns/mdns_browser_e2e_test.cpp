// The dns_sd browser against a real Avahi daemon inside the private test network: a service
// advertised on this host is found, resolved to this host's address with its TXT map, updated
// when its TXT record changes and lost when it is withdrawn.

#include "platform/mdns/mdns_advertiser.h"
#include "platform/mdns/mdns_browser.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"

#include <gtest/gtest.h>

namespace {

using platform::MdnsEvent;
using platform::MdnsEventKind;
using testing_support::runTask;
using testing_support::waitUntil;

constexpr auto kNetworkWait = std::chrono::seconds(10);

struct Recorded {
  std::vector<MdnsEvent> events;
  std::vector<QString> errors;

  std::optional<MdnsEvent> last(MdnsEventKind kind, const QString& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == kind && it->service.name == name) return *it;
    }
    return std::nullopt;
  }
};

TEST(MdnsBrowserE2eTest, FindsResolvesUpdatesAndLosesAService) {
  E2E_NETWORK_OR_SKIP(network);
  const QString type = QStringLiteral("_palomettest._tcp");
  auto browser = platform::createDnsSdBrowser(type);
  Recorded recorded;
  runTask(browser->initialize());
  platform::Subscription subscription = browser->events().listen(
      [&](const MdnsEvent& event) {
        recorded.events.push_back(event);
        if (event.kind == MdnsEventKind::found) runTask(browser->resolve(event.service));
      },
      {}, [&](std::exception_ptr) { recorded.errors.push_back(QStringLiteral("stream error")); });
  runTask(browser->start());

  platform::MdnsAdvertiser advertiser;
  QString error;
  const QMap<QString, QString> txt{{"network_schema", "2"}, {"controller_id", "rdk-00000000000000aa"}, {"flag", ""}};
  ASSERT_TRUE(advertiser.advertise(QStringLiteral("browser-test"), type, 4242, txt, &error)) << error.toStdString();

  ASSERT_TRUE(waitUntil([&] { return recorded.last(MdnsEventKind::resolved, QStringLiteral("browser-test")).has_value(); },
                        kNetworkWait));
  const MdnsEvent found = *recorded.last(MdnsEventKind::found, QStringLiteral("browser-test"));
  EXPECT_EQ(found.service.type, type);
  EXPECT_FALSE(found.service.host);
  const MdnsEvent resolved = *recorded.last(MdnsEventKind::resolved, QStringLiteral("browser-test"));
  // Resolved on either link of the network (the host answers with its address on that link).
  EXPECT_TRUE(network.appIps().contains(resolved.service.host.value_or(QString())));
  EXPECT_EQ(resolved.service.port, 4242);
  EXPECT_EQ(resolved.service.attributes, txt);

  QMap<QString, QString> changed = txt;
  changed.insert(QStringLiteral("sw_version"), QStringLiteral("2.0"));
  ASSERT_TRUE(advertiser.updateTxt(changed, &error)) << error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return recorded.last(MdnsEventKind::updated, QStringLiteral("browser-test")).has_value(); },
                        kNetworkWait));
  const MdnsEvent updated = *recorded.last(MdnsEventKind::updated, QStringLiteral("browser-test"));
  EXPECT_EQ(updated.service.attributes, changed);
  EXPECT_EQ(updated.service.host, resolved.service.host);

  advertiser.withdraw();
  ASSERT_TRUE(waitUntil([&] { return recorded.last(MdnsEventKind::lost, QStringLiteral("browser-test")).has_value(); },
                        kNetworkWait));
  EXPECT_TRUE(recorded.last(MdnsEventKind::lost, QStringLiteral("browser-test"))->service.attributes.isEmpty());
  EXPECT_TRUE(recorded.errors.empty());

  runTask(browser->stop());
  EXPECT_TRUE(browser->isStopped());
  EXPECT_THROW(runTask(browser->start()), platform::MdnsException);
}

TEST(MdnsBrowserTest, StartWithoutADaemonFails) {
  // The bus library keeps the first system-bus address a process used.
  if (testing_support::E2eNetwork::current()) GTEST_SKIP() << "runs outside the private test network";
  // No system bus at this address: the library cannot reach a daemon.
  const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/palomet-test-bus");
  auto browser = platform::createDnsSdBrowser(QStringLiteral("_palomettest._tcp"));
  runTask(browser->initialize());
  try {
    runTask(browser->start());
    ADD_FAILURE() << "start succeeded without a daemon";
  } catch (const platform::MdnsException& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("DNSServiceBrowse failed"))) << e.what();
  }
  if (saved.isNull()) {
    qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  } else {
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
  }
}

}  // namespace
