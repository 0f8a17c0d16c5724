// The connection page's frame, driven offscreen with an in-memory browser: the two layouts, the
// task switcher, the view switching that restarts searches, a failed start and the dispose.

#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/theme/lumaveril_theme.h"
#include "platform/providers/provider_scope.h"
#include "platform/testing/test_support.h"
#include "support/recording_diagnostics.h"
#include "tests/core/screens/discovery/discovery_test_support.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using discovery_test::FakeBrowser;
using discovery_test::settle;

class DiscoveryScreenTest : public ::testing::Test {
 protected:
  discovery_test::RecordingFactory factory;
  bool failStart = false;
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<DiscoveryScreen> page;
  std::shared_ptr<ConnectionPageKey> key = std::make_shared<ConnectionPageKey>();

  // Calling this again replaces the old scope before the new page is built, so the previous page
  // must already be gone by then.
  void open(int width) {
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::mdnsBrowserFactoryProvider.overrideWithValue(factory.wrap([this](const QString&) {
          auto browser = std::make_shared<FakeBrowser>();
          // Copied when the browser is made, so a test has to set failStart before open().
          browser->failStart = failStart;
          return browser;
        }))});
    page = std::make_unique<DiscoveryScreen>(key, false, [] {});
    page->resize(width, 800);
    page->show();
    settle();
  }
  void TearDown() override {
    page.reset();
    // Lets the page's deferred deletions and queued calls finish while the providers are still
    // there.
    settle();
    scope.reset();
  }
  // The cast holds because open() wraps a maker that returns nothing but FakeBrowser. An index
  // past the end throws from at().
  FakeBrowser& browser(std::size_t index) { return static_cast<FakeBrowser&>(*factory.made->at(index)); }
  template <typename T = QWidget>
  T* byKey(const QString& key) {
    // Gives null when no child has that object name, which the tests also use to show that a part
    // is absent.
    return page->findChild<T*>(key);
  }
  void click(const QString& key) {
    auto* button = byKey<QAbstractButton>(key);
    ASSERT_NE(button, nullptr) << key.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
  }
};

TEST_F(DiscoveryScreenTest, OpeningThePageStartsAnMdnsSearch) {
  open(1200);
  ASSERT_EQ(factory.made->size(), 1u);
  EXPECT_EQ(browser(0).starts, 1);
  // Compares the pointers, so the page must hold the very browser that the factory made.
  EXPECT_EQ(page->mdns().browser(), factory.made->at(0));
  EXPECT_TRUE(page->mdns().isMdnsSearching());
  EXPECT_TRUE(page->mdns().isLivenessTimerActive());
  EXPECT_EQ(page->currentView(), DiscoveryView::searching);
  EXPECT_EQ(key->currentState(), page.get());
  auto* title = byKey<QLabel>(QStringLiteral("discovery.flow.title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), QStringLiteral("正在搜索已联网设备"));
  EXPECT_EQ(byKey<QLabel>(QStringLiteral("discovery.empty.title"))->text(), QStringLiteral("正在搜索设备…"));
  EXPECT_EQ(discoveryViewText(DiscoveryView::provisioning), QStringLiteral("_DiscoveryView.provisioning"));
}

// The layout follows the room left after the side margins: 900 gives two columns.
TEST_F(DiscoveryScreenTest, LayoutSwitchesAt900) {
  // The margins take 40 in all: a page of 939 leaves 899, the last width with one column, and 940
  // leaves 900, the first with two.
  open(899 + 40);
  EXPECT_EQ(page->layoutWidth(), 899);
  EXPECT_NE(byKey(QStringLiteral("discovery.layout.narrow")), nullptr);
  EXPECT_EQ(byKey(QStringLiteral("discovery.guide")), nullptr);
  EXPECT_EQ(byKey(QStringLiteral("discovery.direct-card")), nullptr);
  // Narrow: the manual address card above the list, the alternate and filled refresh buttons.
  QWidget* manual = byKey(QStringLiteral("discovery.manual-card"));
  QWidget* empty = byKey(QStringLiteral("discovery.empty"));
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(empty, nullptr);
  // The two widgets may have different parents, so both origins are mapped to the page before
  // comparing; the smaller y is higher up.
  EXPECT_LT(manual->mapTo(page.get(), QPoint()).y(), empty->mapTo(page.get(), QPoint()).y());
  EXPECT_NE(byKey(QStringLiteral("discovery.provision.alternate")), nullptr);
  EXPECT_EQ(byKey<DiscoveryActionButton>(QStringLiteral("discovery.search"))->style(), DiscoveryActionButton::Style::filled);
  QTest::qWait(0);

  // Resizes the page that is already open, so the change of layout happens while its search is
  // running.
  page->resize(900 + 40, 800);
  settle();
  EXPECT_TRUE(page->isWideLayout());
  EXPECT_NE(byKey(QStringLiteral("discovery.layout.wide")), nullptr);
  EXPECT_NE(byKey(QStringLiteral("discovery.guide")), nullptr);
  EXPECT_NE(byKey(QStringLiteral("discovery.direct-card")), nullptr);
  // Wide: the task switcher, 248 wide, and an outlined refresh button in the header; no
  // alternate button.
  EXPECT_EQ(byKey(QStringLiteral("discovery.task-switcher"))->width(), 248);
  EXPECT_EQ(byKey(QStringLiteral("discovery.provision.alternate")), nullptr);
  EXPECT_EQ(byKey<DiscoveryActionButton>(QStringLiteral("discovery.search"))->style(), DiscoveryActionButton::Style::outlined);
  QWidget* side = byKey(QStringLiteral("discovery.side-scroll"));
  QWidget* flow = byKey(QStringLiteral("discovery.flow-section"));
  EXPECT_GT(side->mapTo(page.get(), QPoint()).x(), flow->mapTo(page.get(), QPoint()).x());
  // The columns share the width 7 to 4, a ratio of 1.75. The tolerance accepts 1.60 to 1.90, and
  // the cast avoids an integer division.
  EXPECT_NEAR(double(flow->width()) / side->width(), 7.0 / 4.0, 0.15);
  testing_support::artefactDir().mkpath(QStringLiteral("discovery"));
  // Keeps a picture for a person to look at; no check depends on it.
  page->grab().save(testing_support::artefactDir().filePath(QStringLiteral("discovery/connection_page_wide.png")));
  EXPECT_EQ(factory.made->size(), 1u) << "a layout change restarts nothing";
}

// Pressing the selected segment again restarts its search; switching views stops the other search.
TEST_F(DiscoveryScreenTest, SegmentsRestartAndSwitchSearches) {
  open(1200);
  ASSERT_EQ(factory.made->size(), 1u);
  // The search view is already selected here, so this press has to begin a second search and stop
  // the first; otherwise two would run side by side.
  click(QStringLiteral("discovery.search.view"));
  ASSERT_EQ(factory.made->size(), 2u);
  EXPECT_TRUE(browser(0).isStopped());
  EXPECT_FALSE(browser(1).isStopped());
  EXPECT_EQ(page->mdns().browser(), factory.made->at(1));

  click(QStringLiteral("discovery.provision"));
  EXPECT_EQ(page->currentView(), DiscoveryView::provisioning);
  EXPECT_TRUE(browser(1).isStopped());
  EXPECT_EQ(page->mdns().browser(), nullptr);
  EXPECT_FALSE(page->mdns().isMdnsSearching());
  EXPECT_EQ(byKey<QLabel>(QStringLiteral("discovery.flow.title"))->text(), QStringLiteral("首次配网"));
  EXPECT_NE(byKey(QStringLiteral("discovery.ble.scan")), nullptr);
  // Provisioning needs no mDNS browser, so the count stays at 2 until the search view is chosen
  // again and makes the third.
  EXPECT_EQ(factory.made->size(), 2u);

  click(QStringLiteral("discovery.search.view"));
  EXPECT_EQ(page->currentView(), DiscoveryView::searching);
  ASSERT_EQ(factory.made->size(), 3u);
  EXPECT_FALSE(browser(2).isStopped());
  // The refresh button restarts too.
  click(QStringLiteral("discovery.search"));
  EXPECT_EQ(factory.made->size(), 4u);
  EXPECT_TRUE(browser(2).isStopped());
}

TEST_F(DiscoveryScreenTest, AFailedStartEndsQuietlyWithTheEmptyState) {
  // Installed before open(), because the start fails, and is recorded, while the page opens.
  testing_support::RecordingDiagnostics::Installed diagnostics;
  failStart = true;
  open(1200);
  EXPECT_FALSE(page->mdns().isMdnsSearching());
  EXPECT_EQ(page->mdns().browser(), nullptr);
  // A browser whose start threw is still stopped, and the page lets go of it.
  EXPECT_TRUE(browser(0).isStopped());
  const auto errors = diagnostics->of(QStringLiteral("discovery_error"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "start");
  // The error carries the number of the search it belongs to, here still the current one.
  EXPECT_EQ(errors[0]["generation"], page->mdns().generation());
  EXPECT_EQ(byKey<QLabel>(QStringLiteral("discovery.empty.title"))->text(), QStringLiteral("未发现可连接的机械臂"));
  EXPECT_NE(byKey(QStringLiteral("discovery.search.empty")), nullptr);
  EXPECT_NE(byKey(QStringLiteral("discovery.provision.empty")), nullptr);
}

TEST_F(DiscoveryScreenTest, DisposeCancelsConnectionsAndReleasesTheBrowser) {
  open(1200);
  int cancelled = 0;
  page->addConnectionCanceller([&] { ++cancelled; });
  // Adds 100 so that one number shows both results: 1 means the remaining canceller ran once and
  // the removed one did not, while 101 would mean both ran.
  const int removed = page->addConnectionCanceller([&] { cancelled += 100; });
  page->removeConnectionCanceller(removed);
  const int builds = page->buildCount();
  page->dispose();
  settle();
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(page->isDisposed());
  EXPECT_TRUE(browser(0).isStopped());
  EXPECT_FALSE(page->mdns().isLivenessTimerActive());
  EXPECT_FALSE(page->mdns().isSearchStopTimerActive());
  // A refresh after dispose must do nothing: a second browser or a higher build count would show
  // that the page still reacts.
  page->refreshDiscovery();
  settle();
  EXPECT_EQ(factory.made->size(), 1u);
  EXPECT_EQ(page->buildCount(), builds) << "nothing is rebuilt after dispose";
}

// Events of the browser reach the list: found asks for resolution, resolved lists, lost removes.
TEST_F(DiscoveryScreenTest, BrowserEventsFillTheList) {
  open(1200);
  FakeBrowser& fake = browser(0);
  platform::MdnsServiceRecord record;
  record.name = QStringLiteral("arm-a");
  record.type = core::kArmControlServiceType;
  fake.events().add({platform::MdnsEventKind::found, record, {}});
  // Checked without settle(): the page has to ask for the resolution during add() itself.
  EXPECT_EQ(fake.resolves, std::vector<QString>{QStringLiteral("arm-a")});
  record.host = QStringLiteral("192.168.3.7");
  record.port = 8888;
  // The card is keyed by controller_id, and the title of each arm comes from the attribute with
  // its serial: display_name_SN1 gives "左臂" for SN1.
  record.attributes = {{"network_schema", "2"}, {"controller_id", "rdk-0123456789abcdef"},
                       {"available_sns", R"(["SN1"])"}, {"display_name_SN1", "左臂"}};
  fake.events().add({platform::MdnsEventKind::resolved, record, {}});
  settle();
  ASSERT_EQ(page->mdns().services().size(), 1u);
  QWidget* card = byKey(QStringLiteral("discovery.single.rdk-0123456789abcdef"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("discovery.ip-line.rdk-0123456789abcdef"))->text(),
            QStringLiteral("IP: 192.168.3.7"));
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("discovery.title.SN1"))->text(), QStringLiteral("左臂"));

  // Carries only the name, without host or attributes, so the page has to find the listed service
  // by that name.
  platform::MdnsServiceRecord lost;
  lost.name = QStringLiteral("arm-a");
  fake.events().add({platform::MdnsEventKind::lost, lost, {}});
  settle();
  EXPECT_TRUE(page->mdns().services().empty());
  EXPECT_FALSE(page->mdns().endpointHealth().isTracked(QStringLiteral("rdk-0123456789abcdef")));
}

// A window behind the page, in one dark colour.
class Backdrop : public QWidget {
 protected:
  // Covers the whole widget with a fixed colour, so what shows through the page does not depend on
  // the application's palette.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(20, 40, 60)); }
};

// An outlined button of the page ("首次配网", "设备配置", "固件升级") shows its outline in both
// themes: the border colour of the theme along its edge.
TEST(DiscoveryActionButtonTest, AnOutlinedButtonShowsItsOutlineInBothThemes) {
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    const LumaverilThemeTokens& tokens =
        brightness == LumaverilBrightness::dark ? LumaverilThemeTokens::dark() : LumaverilThemeTokens::light();
    Backdrop host;
    host.resize(240, 80);
    // Owned by the host through its parent, which deletes it at the end of each pass.
    auto* button = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::swap,
                                             QStringLiteral("首次配网"), {}, &host);
    setLumaverilBrightnessOverride(button, brightness);
    button->setGeometry(20, 20, 140, 36);
    const QImage image = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The button starts at (20, 20) and is 140 wide, so this is the middle of its top edge, at
    // (90, 20), away from the corners.
    const QColor edge = image.pixelColor(20 + 70, 20);
    // Adds up the differences of the three channels, to allow for blending at the edge: 4 off in
    // each makes 12 and passes, 5 in each makes 15 and fails.
    EXPECT_LE(std::abs(edge.red() - tokens.border.red()) + std::abs(edge.green() - tokens.border.green()) +
                  std::abs(edge.blue() - tokens.border.blue()),
              12)
        << edge.name().toStdString() << " against " << tokens.border.name().toStdString();
  }
}

// The page draws no flat background of its own, in either layout: wherever its cards leave room,
// what lies behind it shows. (A scroll area's content fills itself with the window colour unless
// told otherwise; that colour stays light in the dark theme.)
TEST_F(DiscoveryScreenTest, NothingOfThePageFillsItselfWithTheWindowColour) {
  const QColor sentinel(255, 0, 255);
  // The palette belongs to the whole application, so it is put back at the end; later tests would
  // otherwise run with the sentinel as window colour.
  const QPalette original = QApplication::palette();
  QPalette palette = original;
  palette.setColor(QPalette::Window, sentinel);
  QApplication::setPalette(palette);
  // Less the margins of 40, these leave 1160 and 760, one on each side of the limit of 900, so
  // both layouts are painted.
  for (const int width : {1200, 800}) {
    page.reset();
    settle();
    open(width);
    Backdrop host;
    host.resize(width, 800);
    page->setParent(&host);
    page->move(0, 0);
    // setParent() hides a widget, so the page has to be shown again.
    page->show();
    host.show();
    settle();
    EXPECT_NE(byKey(width == 1200 ? QStringLiteral("discovery.side-scroll") : QStringLiteral("discovery.narrow-scroll")),
              nullptr);
    const QImage image = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int filled = 0;
    for (int y = 0; y < image.height(); ++y) {
      // Counts exact matches only: a part that fills itself with the window colour leaves sentinel
      // pixels, while the backdrop and the cards do not.
      for (int x = 0; x < image.width(); ++x) filled += image.pixelColor(x, y) == sentinel ? 1 : 0;
    }
    EXPECT_EQ(filled, 0) << "width " << width;
    // The page is now a child of the local host but still owned by the unique_ptr. It has to be
    // released before host goes out of scope, or both would delete it.
    page.reset();
    settle();
  }
  QApplication::setPalette(original);
}

}  // namespace
