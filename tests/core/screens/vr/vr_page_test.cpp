// The VR page's widgets, driven offscreen against the simulated controller: the texts, tints and
// chips of every state, the layout rules at their breakpoints, the switch and the controller
// selector running the page state's handlers, the 3D view's VR marker, and leaving by back.

#include "core/providers/arm_view_inputs_providers.h"
#include "core/scene/arm_view_overlays.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/diagnostics/gui_snapshot.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_pulse_dot.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "tests/core/screens/vr/vr_teleop_fixture.h"
#include "tests/support/recording_diagnostics.h"
#include "tests/support/widget_keys.h"

#include <QAbstractButton>
#include <QTest>

namespace vr_test {
namespace {

using testing_support::byKey;
using testing_support::click;

// The text a part of the page shows ("text" of the painted texts and chips).
QString pageTextOf(QWidget* root, const char* key) {
  QWidget* widget = byKey(root, QString::fromLatin1(key));
  // A missing widget gives a text that names its key, so a failed comparison reads "<no
  // vr.link.text>" and can be told apart from a widget that is there but shows nothing.
  if (widget == nullptr) return QStringLiteral("<no %1>").arg(QString::fromLatin1(key));
  return widget->property("text").toString();
}

// isVisibleTo asks whether the widget would show if the root did, so the answer does not depend on
// the root being on screen. A key that is not found counts as not shown.
bool shown(QWidget* root, const char* key) {
  QWidget* widget = byKey(root, QString::fromLatin1(key));
  return widget != nullptr && widget->isVisibleTo(root);
}

// A card's outline colour (its tint), or none.
std::optional<QColor> outline(QWidget* root, const char* key) {
  // nullopt comes back both for a card without a border colour and for a key that finds no card.
  auto* card = byKey<LumaverilGlassSurface>(root, QString::fromLatin1(key));
  return card ? card->options().borderColor : std::nullopt;
}

// Rectangles are mapped into the root's coordinates, so widgets with different parents can be
// compared with each other. A missing widget gives a null rectangle at the origin.
QRect geometryIn(QWidget* root, const char* key) {
  QWidget* widget = byKey(root, QString::fromLatin1(key));
  return widget ? QRect(widget->mapTo(root, QPoint()), widget->size()) : QRect();
}

// Adds page opening with a controllable address lookup to the shared fixture. The tests then
// either write the providers directly and read the widgets by key, or click the widgets and read
// back the providers and the commands the simulator received.
class VrPageTest : public VrTeleopFixture {
 protected:
  // A page whose address lookup has ended (or still runs while `gate` holds it).
  VRTeleoperationScreen* open(std::vector<core::VrNetworkInterface> interfaces, bool holdLookup = false) {
    // The earlier pages go, and the loop gets a moment to run, before the shared network object is
    // changed for the next page.
    pages.clear();
    step(50ms);
    network->list = std::move(interfaces);
    // Each held lookup needs a new gate, because one that is already complete would hold nothing
    // back. The list and the gate are both set before the page is opened, so its lookup meets them
    // from the start.
    network->listingGate = holdLookup ? std::make_shared<platform::SharedResult<void>>() : nullptr;
    VRTeleoperationScreen* page = openPage();
    // An EXPECT is used because gtest's ASSERT macros need a function that returns void. With the
    // lookup held there is no wait for the server, so such a caller must wait for it after
    // releaseLookup().
    if (!holdLookup) EXPECT_TRUE(stepUntil([&] { return state().hasServer(); }, 5s));
    step(50ms);
    return page;
  }
  // Completes the gate and lets go of it, so a page opened later does not pick it up. Without a
  // gate the call changes nothing.
  void releaseLookup() {
    if (network->listingGate) network->listingGate->complete();
    network->listingGate = nullptr;
  }
  // Gives the translucent form of a theme colour. QColor compares its stored channels exactly, so
  // the expected tint has to be made from the same base colour and alpha as the card's.
  QColor ink(const QColor& color, double alpha) {
    QColor out = color;
    out.setAlphaF(alpha);
    return out;
  }
};

// Table test: each row opens a new page, writes the state straight into the providers without a
// headset or a click, and compares the widgets with the row's expected texts, tints and chips.
TEST_F(VrPageTest, TextsTintsAndChipsFollowEveryState) {
  connectArms(2);
  const auto& t = lvTokens();
  // "loading" holds the lookup at the gate although an interface is listed, "known" lets it finish
  // with that interface, and "absent" lets it finish with an empty list.
  enum class Address { loading, known, absent };
  // The defaults describe an idle page with the left hand selected, so a row names only what
  // differs. Designated initialisers must keep the order of these fields. "%1" in an expected text
  // stands for the port, which is not known until the page runs.
  struct Row {
    const char* name;
    Address address;
    bool headset = false;
    QString hand = kLeft;
    bool following = false;
    bool grip = false;
    bool zero = false;
    bool vr = false;
    QString mode = QStringLiteral("normal");
    bool dual = false;
    std::optional<QDateTime> lastData;
    // Expected.
    const char* pill;
    const char* card;  // the connection card's second line: the hint, or the endpoint
    const char* lastDataText;
    const char* tracking;
    const char* follow;
    const char* zeroText;
    const char* subtitle;
    const char* trigger;
    const char* controller;
    const char* speed;
  };
  // The single-digit hour, minute and second show that the text is padded, as 09:05:07. The time
  // is built as local time, so the expected text does not depend on the machine's time zone.
  const QDateTime at(QDate(2026, 12, 15), QTime(9, 5, 7), Qt::LocalTime);
  // Between them the rows cover both hands, the three address cases and four speed modes. The last
  // mode, "turbo", is expected to read the same as "normal". With no address, whether still
  // loading or absent, the pill falls back to the port alone.
  const std::vector<Row> rows = {
      {.name = "address loading, nothing yet",
       .address = Address::loading,
       .pill = "VR 未连接 · 端口 %1",
       .card = "正在获取本机地址...",
       .lastDataText = "最后数据  --:--:--",
       .tracking = "当前跟踪: 左侧",
       .follow = "未跟踪",
       .zeroText = "待握持归零",
       .subtitle = "关闭将立即停止并释放控制权",
       .trigger = "待启用",
       .controller = "跟踪的控制器",
       .speed = "普通模式"},
      {.name = "address known, no headset, VR on",
       .address = Address::known,
       .vr = true,
       .mode = QStringLiteral("sport"),
       .pill = "VR 未连接 · 192.168.1.20:%1",
       .card = "请在 VR 设备中连接至192.168.1.20:%1",
       .lastDataText = "最后数据  --:--:--",
       .tracking = "当前跟踪: 左侧",
       .follow = "未跟踪",
       .zeroText = "待握持归零",
       .subtitle = "已激活遥控 · 关闭将立即停止并释放控制权",
       .trigger = "实时映射",
       .controller = "跟踪的控制器",
       .speed = "运动模式"},
      {.name = "no usable address, headset connected, right hand following with its zero",
       .address = Address::absent,
       .headset = true,
       .hand = kRight,
       .following = true,
       .grip = true,
       .zero = true,
       .mode = QStringLiteral("safe"),
       .lastData = at,
       .pill = "VR 已连接 · 端口 %1",
       .card = "ws://端口 %1 · UDP 自动发现",
       .lastDataText = "最后数据  09:05:07",
       .tracking = "当前跟踪: 右侧",
       .follow = "跟踪中",
       .zeroText = "零点已锁定",
       .subtitle = "关闭将立即停止并释放控制权",
       .trigger = "待启用",
       .controller = "跟踪的控制器",
       .speed = "安全模式"},
      {.name = "dual arms, the left hand shown while only the right one follows",
       .address = Address::known,
       .headset = true,
       .following = false,
       .vr = true,
       .mode = QStringLiteral("turbo"),
       .dual = true,
       .pill = "VR 已连接 · 192.168.1.20:%1",
       .card = "ws://192.168.1.20:%1 · UDP 自动发现",
       .lastDataText = "最后数据  --:--:--",
       .tracking = "当前跟踪: 双臂",
       .follow = "未跟踪",
       .zeroText = "待握持归零",
       .subtitle = "已激活遥控 · 关闭将立即停止并释放控制权",
       .trigger = "实时映射",
       .controller = "双臂控制器",
       .speed = "普通模式"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<core::VrNetworkInterface> interfaces;
    // The loading row gets the interface as well, so that releasing its lookup at the end of the
    // loop leads to a known address.
    if (row.address != Address::absent) interfaces.push_back(wifi("192.168.1.20"));
    VRTeleoperationScreen* page = open(interfaces, row.address == Address::loading);
    const QString port = QString::number(state().port());
    const QString other = row.hand == kLeft ? kRight : kLeft;
    // The providers belong to the container and not to the page, so values can outlive the page of
    // the row before. Each row therefore writes its false and empty values too.
    write(core::vrActiveControllerProvider, row.hand);
    write(core::vrIsFollowingProvider(row.hand), row.following);
    write(core::vrIsFollowingProvider(other), row.dual);  // the other hand never shows
    write(core::vrTriggerHoldProvider(row.hand), row.grip);
    // Only the presence of a zero pose matters to the expected text, so an identity pose at the
    // origin will do. nullopt stands for a hand that has not been zeroed.
    write(core::vrZeroHandPoseProvider(row.hand),
          row.zero ? std::optional<Json>(Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}})
                   : std::nullopt);
    write(core::vrClientConnectedProvider, row.headset);
    write(core::vrGlobalEnabledProvider, row.vr);
    write(core::speedModeProvider, row.mode);
    write(core::vrDualArmModeProvider, row.dual);
    write(core::vrLastReceivedTimeProvider, row.lastData);

    // replace() leaves a text without "%1" as it is, such as the loading hint, so the same helper
    // serves rows with and without a port.
    const auto filled = [&port](const char* text) { return QString::fromUtf8(text).replace(QStringLiteral("%1"), port); };
    EXPECT_EQ(pageTextOf(page, "vr.link.text"), filled(row.pill));
    const bool dotActive = byKey<LumaverilPulseDot>(page, QStringLiteral("vr.link.dot"))->isActive();
    EXPECT_EQ(dotActive, row.headset);
    EXPECT_EQ(byKey<LumaverilPulseDot>(page, QStringLiteral("vr.link.dot"))->color(), row.headset ? t.success : t.danger);
    EXPECT_EQ(pageTextOf(page, "vr.connection.title"), row.headset ? QStringLiteral("VR 已连接") : QStringLiteral("VR 未连接"));
    // The card has two alternative second lines: the endpoint when a headset is connected, the
    // hint when not. The two checks after this one require one to be shown and the other hidden.
    EXPECT_EQ(pageTextOf(page, row.headset ? "vr.connection.endpoint" : "vr.connection.hint"),
              filled(row.card));
    EXPECT_TRUE(shown(page, row.headset ? "vr.connection.endpoint" : "vr.connection.hint"));
    EXPECT_FALSE(shown(page, row.headset ? "vr.connection.hint" : "vr.connection.endpoint"));
    EXPECT_EQ(outline(page, "vr.card.connection"), ink(row.headset ? t.success : t.danger, 0.55));
    EXPECT_EQ(pageTextOf(page, "vr.view.last-data"), QString::fromUtf8(row.lastDataText));
    EXPECT_EQ(pageTextOf(page, "vr.view.tracking"), QString::fromUtf8(row.tracking));
    EXPECT_EQ(pageTextOf(page, "vr.view.follow"), QString::fromUtf8(row.follow));
    EXPECT_EQ(byKey<LumaverilPulseDot>(page, QStringLiteral("vr.view.follow.dot"))->isActive(), row.following);
    EXPECT_EQ(pageTextOf(page, "vr.view.zero"), QString::fromUtf8(row.zeroText));
    EXPECT_EQ(byKey<QAbstractButton>(page, QStringLiteral("vr.enable.switch"))->isChecked(), row.vr);
    // With VR off the card must have no border colour of its own, which is different from a
    // neutral tint. The explicit optional type gives both branches of the conditional a common
    // type.
    EXPECT_EQ(outline(page, "vr.card.enable"), row.vr ? std::optional<QColor>(ink(t.accent, 0.55)) : std::nullopt);
    EXPECT_EQ(byKey<DeviceConfigSwitchRow>(page, QStringLiteral("vr.enable.row"))->subtitle(), QString::fromUtf8(row.subtitle));
    EXPECT_EQ(pageTextOf(page, "vr.controller.title"), QString::fromUtf8(row.controller));
    EXPECT_EQ(shown(page, "vr.controller.dual"), row.dual);
    // Segment 0 is the left hand and segment 1 the right. The index follows the selected hand in
    // dual mode as well.
    EXPECT_EQ(byKey<LumaverilSegmentedControl>(page, QStringLiteral("vr.controller.selector"))->current(),
              row.hand == kRight ? 1 : 0);
    EXPECT_EQ(pageTextOf(page, "vr.speed.mode"), QString::fromUtf8(row.speed));
    // The key rows: highlighted with their colour while their state holds.
    struct Key {
      const char* key;
      // Follow and grip light up with their state, while the trigger row expects no highlight even
      // when VR is on and its text reads 实时映射.
      bool highlighted;
      QColor color;
      QString text;
    } keys[] = {
        {"vr.keys.follow.status", row.following, t.accent, row.following ? QStringLiteral("跟踪中") : QStringLiteral("未跟踪")},
        {"vr.keys.grip.status", row.grip, t.success, row.grip ? QStringLiteral("已握持") : QStringLiteral("已松开")},
        {"vr.keys.trigger.status", false, t.textPrimary, QString::fromUtf8(row.trigger)},
    };
    for (const Key& key : keys) {
      QWidget* chip = byKey(page, QString::fromLatin1(key.key));
      // A missing chip ends the whole test here, before the pointer is used below; the rows that
      // remain are then not run.
      ASSERT_NE(chip, nullptr) << key.key;
      EXPECT_EQ(chip->property("text").toString(), key.text) << key.key;
      EXPECT_EQ(chip->property("selected").toBool(), key.highlighted) << key.key;
    }
    // The same page must replace its loading texts by itself once the address arrives, without
    // being opened again.
    if (row.address == Address::loading) {
      releaseLookup();
      ASSERT_TRUE(stepUntil([&] { return !state().isLoadingIp() && state().hasServer(); }, 5s));
      // The port is read again because the first reading was taken without waiting for the server.
      const QString bound = QString::number(state().port());
      EXPECT_EQ(pageTextOf(page, "vr.connection.hint"), QStringLiteral("请在 VR 设备中连接至192.168.1.20:") + bound);
      EXPECT_EQ(pageTextOf(page, "vr.link.text"), QStringLiteral("VR 未连接 · 192.168.1.20:") + bound);
    }
  }
}

// The dual flag counts only while two arms are connected. It is written once, with one arm, and
// must take effect when the second arm joins without being written again.
TEST_F(VrPageTest, WithOneArmTheDualModeDoesNotApply) {
  connectArms(1);
  VRTeleoperationScreen* page = open({wifi("192.168.1.20")});
  write(core::vrDualArmModeProvider, true);
  EXPECT_EQ(pageTextOf(page, "vr.controller.title"), QStringLiteral("跟踪的控制器"));
  EXPECT_FALSE(shown(page, "vr.controller.dual"));
  // No hand was selected in this test, so the text names the right one, which is the selection at
  // start.
  EXPECT_EQ(pageTextOf(page, "vr.view.tracking"), QStringLiteral("当前跟踪: 右侧"));
  connectOne(1);
  EXPECT_EQ(pageTextOf(page, "vr.controller.title"), QStringLiteral("双臂控制器"));
  EXPECT_EQ(pageTextOf(page, "vr.view.tracking"), QStringLiteral("当前跟踪: 双臂"));
}

// The widths 899 and 900 sit on either side of the side-by-side breakpoint; 1400 and 500 check a
// roomy window and one so narrow that the pill needs its own line.
TEST_F(VrPageTest, TheBodyAndTheHeaderFollowTheirWidthRules) {
  VRTeleoperationScreen* page = open({wifi("192.168.1.20")});
  struct Row {
    int width;
    bool sideBySide;
    bool pillOwnLine;
  } rows[] = {{899, false, false}, {900, true, false}, {1400, true, false}, {500, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    page->resize(row.width, 760);
    // The new size reaches the child layouts through the event loop, so the rectangles are read
    // only after it has run.
    step(20ms);
    EXPECT_EQ(page->sideBySide(), row.sideBySide);
    const QRect view = geometryIn(page, "vr.card.view");
    const QRect controls = geometryIn(page, "vr.controls");
    if (row.sideBySide) {
      // The controls column keeps a fixed width and the view takes the rest. At 900 wide the view
      // must exceed 900 - 388 - 80 = 432, where 80 is the room left for margins and the gap.
      EXPECT_EQ(controls.width(), 388);
      EXPECT_EQ(view.top(), controls.top());
      EXPECT_EQ(view.height(), controls.height());
      EXPECT_LT(view.right(), controls.left());
      EXPECT_GT(view.width(), row.width - 388 - 80);
    } else {
      EXPECT_EQ(view.width(), controls.width());
      EXPECT_LT(view.bottom(), controls.top());
      // Stacked, the heights are shared 2 to 3 between view and controls: a view 200 high goes
      // with controls 300 high. The tolerance of 2 absorbs rounding to whole pixels.
      EXPECT_NEAR(view.height() * 3.0 / 2.0, controls.height(), 2.0);
    }
    // The header: the pill at the title row's end (at most 56 % of the header), else on a line of
    // its own as wide as the header's content.
    const QRect header = geometryIn(page, "vr.header");
    const QRect title = geometryIn(page, "vr.title");
    const QRect pill = geometryIn(page, "vr.link.pill");
    EXPECT_EQ(page->pillOnOwnLine(), row.pillOwnLine);
    if (row.pillOwnLine) {
      EXPECT_GT(pill.top(), title.bottom());
      EXPECT_GE(pill.width(), header.width() - 40);
    } else {
      // Sharing a row is tested as a vertical overlap, since the pill and the title may differ in
      // height. The extra pixel in the width limit below allows for rounding of the 56 %.
      EXPECT_LT(pill.top(), title.bottom());
      EXPECT_GT(pill.left(), title.left());
      EXPECT_LE(pill.width(), header.width() * 0.56 + 1);
      EXPECT_GT(pill.right(), header.right() - 40);
    }
  }
}

// Follows one press of the switch from the widget to the simulated arm and back: the hold command,
// its confirmation, the recorded pointer events, then the stop on the second press.
TEST_F(VrPageTest, TheSwitchRunsTheHandlerAndItsPressesAreRecorded) {
  connectArms(1);
  VRTeleoperationScreen* page = open({wifi("192.168.1.20")});
  testing_support::RecordingDiagnostics::Installed recorder(QStringLiteral("vr_switch_pointer"));
  auto* toggle = byKey<QAbstractButton>(page, QStringLiteral("vr.enable.switch"));
  // The UI snapshot names the switch (it shows no text of its own) by its row's title.
  std::string label = "<missing>";
  for (const auto& control : core::collectGuiSnapshot(page).value("controls", platform::ordered_json::array())) {
    if (control.value("id", std::string()) == "key:vr.enable.switch") label = control.value("label", std::string());
  }
  EXPECT_EQ(label, "启用 VR 遥控");
  click(toggle);
  // The command going out and the hold being confirmed are separate steps, so they are awaited in
  // turn. Exactly one enable_hold is expected for the one press.
  ASSERT_TRUE(stepUntil([&] { return sent("enable_hold", 0).size() == 1; }, 5s));
  ASSERT_TRUE(stepUntil([&] { return container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left) == true; }, 5s));
  EXPECT_TRUE(container.read(core::vrGlobalEnabledProvider));
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(armEnabled(0));

  const auto pointer = recorder->of(QStringLiteral("vr_switch_pointer"));
  // The count must stop the test when it is wrong, because the two entries are indexed below.
  ASSERT_EQ(pointer.size(), 2u);
  EXPECT_EQ(pointer[0]["phase"], "down");
  EXPECT_EQ(pointer[1]["phase"], "up");
  // The value is Qt's mask of buttons held after the event: the left button is 1 on the press, and
  // on the release it is no longer included, which leaves 0.
  EXPECT_EQ(pointer[0]["buttons"], 1);
  EXPECT_EQ(pointer[1]["buttons"], 0);
  // The switch's centre, in the row's coordinates.
  QWidget* row = byKey(page, QStringLiteral("vr.enable.row"));
  const QPointF centre = toggle->mapTo(row, QPointF(toggle->rect().center()));
  EXPECT_DOUBLE_EQ(pointer[0]["x"].get<double>(), centre.x());
  EXPECT_DOUBLE_EQ(pointer[0]["y"].get<double>(), centre.y());

  click(toggle);
  // Switching off goes on after the click returns, so the test waits both for the page to finish
  // stopping and for the arm to be disabled before it reads the final state.
  ASSERT_TRUE(stepUntil([&] { return !state().stopping() && armDisabled(0); }, 20s));
  EXPECT_FALSE(container.read(core::vrGlobalEnabledProvider));
  EXPECT_FALSE(toggle->isChecked());
  // A single disable for the whole stop: a repeated command would fail here.
  EXPECT_EQ(sent("disable", 0).size(), 1u);
}

TEST_F(VrPageTest, TheSelectorChangesTheControllingHandWithItsToast) {
  connectArms(1);
  VRTeleoperationScreen* page = open({wifi("192.168.1.20")});
  ASSERT_EQ(container.read(core::vrActiveControllerProvider), kRight) << "the right hand at start";
  // Following is turned on by hand so that the reset caused by the change of controller can be
  // seen.
  write(core::vrIsFollowingProvider(kRight), true);
  click(byKey(page, QStringLiteral("vr.controller.selector.left")));
  EXPECT_EQ(container.read(core::vrActiveControllerProvider), kLeft);
  EXPECT_FALSE(container.read(core::vrIsFollowingProvider(kRight))) << "the controller change resets following";
  // Comparing the whole list also proves that the change raised no second toast.
  EXPECT_EQ(toastTexts(), (std::vector<QString>{QStringLiteral("已切换至 left 控制器")}));
  EXPECT_EQ(pageTextOf(page, "vr.view.tracking"), QStringLiteral("当前跟踪: 左侧"));
  EXPECT_EQ(byKey<LumaverilSegmentedControl>(page, QStringLiteral("vr.controller.selector"))->current(), 0);
  // The current segment again changes nothing.
  click(byKey(page, QStringLiteral("vr.controller.selector.left")));
  EXPECT_EQ(toastTexts().size(), 1u);
  click(byKey(page, QStringLiteral("vr.controller.selector.right")));
  EXPECT_EQ(container.read(core::vrActiveControllerProvider), kRight);
  EXPECT_EQ(toastCount(QStringLiteral("已切换至 right 控制器")), 1);
}

// Poses are stored for each hand, and the marker must show the selected hand's one: it moves when
// the selection changes, and hides when that hand has no pose.
TEST_F(VrPageTest, TheViewsVrMarkerFollowsTheSelectedHandsLastSentPose) {
  VRTeleoperationScreen* page = open({wifi("192.168.1.20")});
  page->resize(1200, 800);
  core::Arm3DView* view = page->view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->params().showVrFrame);
  EXPECT_FALSE(view->params().showGizmo);
  EXPECT_EQ(view->params().overlayInsets, QMarginsF(16, 60, 16, 56));
  core::Arm3DViewState& s = view->state();
  // The view is built over several turns of the loop. The list must not be empty before front() is
  // called on it, as that is undefined for an empty vector.
  ASSERT_TRUE(stepUntil([&] { return s._viewer && s.mounted() && !s.framingExcludedNodes.empty(); }, 20s));
  // The list holds weak references; locking one keeps the node alive for the rest of the test, so
  // later checks can read it directly.
  const std::shared_ptr<platform::scene::SceneNode> marker = s.framingExcludedNodes.front().lock();
  ASSERT_NE(marker, nullptr);
  // The two poses differ in every coordinate, so a marker standing at one cannot pass for the
  // other.
  const Json left{{"x", 0.30}, {"y", 0.10}, {"z", 0.20}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}};
  const Json right{{"x", -0.20}, {"y", 0.25}, {"z", 0.35}, {"qw", 0.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 1.0}};
  // Where a marker placed at each pose stands in the scene.
  const auto placedAt = [](const Json& pose) {
    // The expected place comes from the overlay's own functions, applied to a separate marker, so
    // the test need not repeat the mapping from robot to scene coordinates.
    const auto expected = core::makeVrFrameMarker();
    core::placeVrFrameMarker(*expected, core::vrFrameInput(pose));
    return expected->position;
  };
  const auto near = [](const auto& a, const auto& b) {
    return std::abs(a.x - b.x) < 1e-5 && std::abs(a.y - b.y) < 1e-5 && std::abs(a.z - b.z) < 1e-5;
  };
  EXPECT_FALSE(marker->visible) << "nothing sent yet";
  // Both hands get a pose before the first check, so that only the selection can decide which one
  // is drawn.
  write(core::vrLastSentPoseProvider(kLeft), std::optional<Json>(left));
  write(core::vrLastSentPoseProvider(kRight), std::optional<Json>(right));
  // The right hand is selected at start.
  ASSERT_TRUE(stepUntil([&] { return marker->visible && near(marker->position, placedAt(right)); }, 10s));
  click(byKey(page, QStringLiteral("vr.controller.selector.left")));
  // No new pose was written since the click: the change of hand alone must move the marker.
  ASSERT_TRUE(stepUntil([&] { return near(marker->position, placedAt(left)); }, 10s));
  // The right hand still has its pose here, so the marker hiding also shows that there is no
  // fallback to the other hand.
  write(core::vrLastSentPoseProvider(kLeft), std::optional<Json>());
  ASSERT_TRUE(stepUntil([&] { return !marker->visible; }, 10s));
}

// Uses the real navigation, apps page to VR page and back, because the point is what happens when
// the page is popped and deleted while VR is still on.
TEST_F(VrPageTest, LeavingByBackWhileVrRunsStopsAndDisablesTheArmWithoutAToast) {
  connectArms(1);
  auto window = std::make_unique<QWidget>();
  window->resize(1200, 800);
  auto* navigator = new PageNavigator(window.get());
  navigator->setGeometry(QRect(0, 0, 1200, 800));
  // The apps page as the root, the VR page pushed over it by its card.
  FunctionPanelPages apps;
  // The factory runs when the card is clicked. It repeats the test set-up: port 0 lets the system
  // pick a free port, the server listens on loopback only, and the fixture's network object
  // supplies the addresses.
  apps.vr = [this] {
    core::VrLinkOptions options;
    options.port = 0;
    options.bindAddress = QHostAddress::LocalHost;
    options.network = network;
    return new VRTeleoperationScreen(container, options, nullptr, false);
  };
  navigator->setRoot(new FunctionPanelScreen(container, apps));
  window->show();
  screen_test::ToastRecorder shown(window.get());
  click(byKey(navigator->root(), QStringLiteral("app.vr")));
  ASSERT_TRUE(stepUntil([&] { return navigator->depth() == 2; }, 5s));
  auto* page = qobject_cast<VRTeleoperationScreen*>(navigator->top());
  ASSERT_NE(page, nullptr);
  // This page was made by the navigator's factory and not by openPage(), so its state is read from
  // the page itself.
  ASSERT_TRUE(stepUntil([&] { return page->state().hasServer(); }, 5s));
  click(byKey(page, QStringLiteral("vr.enable.switch")));
  ASSERT_TRUE(stepUntil([&] { return container.read(core::vrDynamicModeActivatedBySlotProvider).value(ArmSlot::left) == true; }, 5s));
  ASSERT_TRUE(armEnabled(0));
  // Toasts raised while opening the page and switching on are dropped, so the last check covers
  // only the leaving.
  shown.clear();

  // QPointer turns null when the page is destroyed, which lets the test watch for the deletion
  // without touching a dead object.
  QPointer<VRTeleoperationScreen> alive(page);
  click(byKey(page, QStringLiteral("vr.back")));
  EXPECT_EQ(navigator->depth(), 1);
  ASSERT_TRUE(stepUntil(
      [&] {
        // Qt holds back deleteLater() events until control returns to a suitable event loop level,
        // which plain event processing inside a test may not reach. They are therefore delivered
        // explicitly on each turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull();
      },
      5s))
      << "the popped page is deleted";
  // The arm is checked after the page is gone, so the stop has to run to its end without the page.
  ASSERT_TRUE(stepUntil([&] { return armDisabled(0); }, 20s));
  EXPECT_EQ(sim->arm(0).stopState(), "CONFIRMED");
  EXPECT_EQ(sent("disable", 0).size(), 1u);
  EXPECT_FALSE(container.read(core::vrGlobalEnabledProvider));
  EXPECT_TRUE(shown.toasts().empty());
}

}  // namespace
}  // namespace vr_test
