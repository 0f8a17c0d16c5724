/*
 * Checks that launching an address reports success or failure as a bool. The desktop launcher is
 * run against a handler registered with QDesktopServices for a private scheme, so no browser
 * starts, and the recording launcher is checked for its log and its preset result.
 */
#include "platform/desktop/url_launcher.h"

#include <QDesktopServices>
#include <QObject>

#include <gtest/gtest.h>

namespace {

// Stands in for the browser: QDesktopServices hands it the addresses of its scheme.
class SchemeHandler : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> received;
 public slots:
  // Found by its name, "open", through the meta-object, so renaming it breaks the registration.
  void open(const QUrl& url) { received.append(url); }
};

class DesktopUrlLauncherTest : public ::testing::Test {
 protected:
  // URL handlers are registered for the whole process, so one left behind would outlast this
  // fixture's handler object.
  void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("palomet-test")); }
  SchemeHandler handler;
};

TEST_F(DesktopUrlLauncherTest, HandsTheAddressToThePlatformHandler) {
  QDesktopServices::setUrlHandler(QStringLiteral("palomet-test"), &handler, "open");
  const QUrl url(QStringLiteral("palomet-test://host/package.exe?x=1"));
  EXPECT_TRUE(platform::DesktopUrlLauncher().openExternal(url));
  EXPECT_EQ(handler.received, QList<QUrl>{url});
  EXPECT_TRUE(platform::desktopUrlLauncher()->openExternal(url));
  // The first launch is still in the list, so the second makes two.
  EXPECT_EQ(handler.received.size(), 2);
}

TEST_F(DesktopUrlLauncherTest, ReportsFailureInsteadOfThrowing) {
  // A handler that cannot take the address, and an address that is no address.
  QDesktopServices::setUrlHandler(QStringLiteral("palomet-test"), &handler, "missingSlot");
  EXPECT_FALSE(platform::DesktopUrlLauncher().openExternal(QUrl(QStringLiteral("palomet-test://host/"))));
  EXPECT_FALSE(platform::DesktopUrlLauncher().openExternal(QUrl()));
  EXPECT_TRUE(handler.received.isEmpty());
}

TEST(RecordingUrlLauncherTest, RecordsEveryAddressAndAnswersAsTold) {
  platform::RecordingUrlLauncher launcher;
  const QUrl first(QStringLiteral("https://example.test/a"));
  const QUrl second(QStringLiteral("https://example.test/b"));
  EXPECT_TRUE(launcher.openExternal(first));
  launcher.setResult(false);
  EXPECT_FALSE(launcher.openExternal(second));
  // The address answered with false is recorded too, in call order.
  EXPECT_EQ(launcher.opened(), (QList<QUrl>{first, second}));
}

}  // namespace

#include "url_launcher_test.moc"
