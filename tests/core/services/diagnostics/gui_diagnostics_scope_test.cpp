// The UI snapshot scope over real widgets offscreen, under a real recorder writing into a
// temporary folder: "ui.json" and the journal are read back. Time is a manual clock, so the
// 200 ms tick runs only when a test moves it; pointer events go to the window's platform window
// as the windowing system delivers them.

#include "core/services/diagnostics/gui_diagnostics_recorder.h"
#include "core/services/diagnostics/gui_diagnostics_scope.h"
#include "core/services/diagnostics/gui_diagnostics_scale_scope.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/shell_icon_button.h"
#include "core/widgets/shell/shell_tappable.h"
#include "platform/async/clock.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/support/json_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QDialog>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using core::GuiDiagnosticsRecorder;
using core::GuiDiagnosticsScope;
using platform::ordered_json;
using testing_support::readFileBytes;
using testing_support::readJsonLines;
using testing_support::runTask;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// A widget with the given role and properties.
QWidget* roleWidget(const char* role, QWidget* parent = nullptr, const QString& key = {}) {
  auto* w = new QWidget(parent);
  setGuiDiagnosticsRole(w, role);
  // The object name is what the snapshot reports as "key:" plus the name. With an empty key the
  // widget stays unnamed and gets a generated id if it is listed at all.
  if (!key.isEmpty()) w->setObjectName(key);
  return w;
}

// Without margins a child fills its parent, so positions are easy to predict. Call it once per
// widget, since a widget takes only one layout; further children go in through
// layout()->addWidget().
QVBoxLayout* column(QWidget* w) {
  auto* layout = new QVBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

class GuiDiagnosticsScopeTest : public testing_support::TempDirTest {
 protected:
  // Every test has a running recorder, even the one whose scope gets none, so a missing record
  // there is due to the scope and not to a missing recorder.
  void SetUp() override { recorder = runTask(GuiDiagnosticsRecorder::start(path("run"), QStringLiteral("run-41"))); }
  // The window and its widgets go first, while the recorder is still open to take whatever they
  // report as they are destroyed. The recorder may be null if the start failed, or closed by the
  // test itself.
  void TearDown() override {
    window.reset();
    if (recorder && !recorder->isClosed()) runTask(recorder->close());
  }

  // Shows `content` in a window of `size` with the scope around it; returns the first snapshot.
  ordered_json show(QWidget* content, QSize size = QSize(800, 600), bool inLayout = true) {
    // Owns everything below it: the content becomes its child by way of the layout or setParent(),
    // so tests do not delete their widgets.
    window = std::make_unique<QWidget>();
    if (inLayout) {
      column(window.get())->addWidget(content);
    } else {
      // Without a layout the content sits at the window's origin at the given size. Coordinates
      // inside the content are then also window coordinates, which tests with fixed geometry and
      // clicks rely on.
      content->setParent(window.get());
      content->setGeometry(QRect(QPoint(0, 0), size));
    }
    window->resize(size);
    window->show();
    // Created only after the window is shown and laid out, so the first snapshot already has real
    // positions.
    scope = new GuiDiagnosticsScope(window.get(), recorder);
    // The clock is not moved here: the first snapshot comes from the scope's start and not from a
    // 200 ms tick.
    EXPECT_TRUE(waitUntil([&] { return written() >= 1; }));
    return ui();
  }
  // The snapshot of the next tick.
  ordered_json nextSnapshot() {
    // The count is taken before the clock moves. The file always holds some snapshot, so only a
    // higher count proves that the one read next is new.
    const qint64 before = written();
    clock.advance(200ms);
    EXPECT_TRUE(waitUntil([&] { return written() > before; }));
    return ui();
  }
  // Counts snapshots whose write has finished, so once it grows "ui.json" can be read.
  qint64 written() const { return recorder->health()["snapshots_written"].get<qint64>(); }
  ordered_json ui() const {
    return ordered_json::parse(readFileBytes(path("run") + QStringLiteral("/ui.json")).toStdString());
  }
  // Flushes first, so events recorded just before are on disk. It returns only the data of each
  // event, without the envelope.
  std::vector<ordered_json> journalOf(const char* kind) {
    runTask(recorder->flush());
    std::vector<ordered_json> out;
    for (const ordered_json& line : readJsonLines(path("run") + QStringLiteral("/events.jsonl"))) {
      if (line["kind"] == kind) out.push_back(line["data"]);
    }
    return out;
  }
  // The pointer as the windowing system delivers it: to the platform window, in window pixels.
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons = Qt::LeftButton) {
    // Qt wants both the local and the global position, and the two must agree. The window has to
    // be shown already, since it has no platform window before that.
    QMouseEvent event(type, at, window->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window->windowHandle(), &event);
  }
  void click(QPointF at) {
    mouse(QEvent::MouseButtonPress, at);
    // At the release no button is held any more, so the held set is empty while the event's own
    // button is still the left one.
    mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
  }

  // Returns a pointer into the given snapshot, which must outlive it; passing a temporary would
  // leave it dangling. For an id that occurs twice the first one is returned, and null means the
  // control is not listed.
  static const ordered_json* control(const ordered_json& ui, const std::string& id) {
    for (const ordered_json& c : ui["controls"]) {
      if (c["id"] == id) return &c;
    }
    return nullptr;
  }
  // Keeps the order of the snapshot, so comparing the whole list also checks the order in which
  // widgets are visited.
  static std::vector<std::string> ids(const ordered_json& ui) {
    std::vector<std::string> out;
    for (const ordered_json& c : ui["controls"]) out.push_back(c["id"]);
    return out;
  }
  static std::vector<std::string> textsOf(const ordered_json& ui) {
    std::vector<std::string> out;
    for (const ordered_json& t : ui["texts"]) out.push_back(t["text"]);
    return out;
  }

  platform::ManualClock clock{1767225600000000};
  // Declared after the clock and before the recorder, so the recorder is destroyed while the
  // stepped time is still in force.
  platform::ScopedClockOverride useClock{clock};
  LumaverilMotionOverride noMotion{false};
  std::shared_ptr<GuiDiagnosticsRecorder> recorder;
  std::unique_ptr<QWidget> window;
  // Not owned by the fixture and set only by show(). It must not be used after the window is
  // reset.
  GuiDiagnosticsScope* scope = nullptr;
};

// ---- the scope ----

TEST_F(GuiDiagnosticsScopeTest, WithoutRecorderTheScopeHasNoTimerNoListenerAndRecordsNothing) {
  window = std::make_unique<QWidget>();
  auto* button = new QPushButton(QStringLiteral("确定"), window.get());
  button->setGeometry(10, 10, 100, 30);
  window->resize(400, 300);
  window->show();
  // A null recorder is how diagnostics are switched off, and the scope must then cost nothing: no
  // timer and no event listener.
  auto* inert = new GuiDiagnosticsScope(window.get(), nullptr);
  EXPECT_FALSE(inert->isTimerActive());
  EXPECT_FALSE(inert->isListening());
  click(QPointF(20, 20));
  // Enough for five ticks of 200 ms if a timer were running.
  clock.advance(1s);
  QCoreApplication::processEvents();
  EXPECT_FALSE(QFile::exists(path("run") + QStringLiteral("/ui.json")));
  // The fixture's recorder is running and would have the event if the scope had found it by some
  // other way than its argument.
  EXPECT_TRUE(journalOf("root_pointer_down").empty());
  EXPECT_EQ(inert->pointerReleaseCount(), 0);
}

TEST_F(GuiDiagnosticsScopeTest, ThreeReleasesBeforeTheNextFrameGiveOneSnapshotAndEachPressIsRecorded) {
  auto* content = new QWidget;
  auto* button = new QPushButton(QStringLiteral("开始"), content);
  button->setObjectName(QStringLiteral("demo.start"));
  // Covers x 100 to 220 and y 100 to 140, so the clicks at (150, 120) land on the button.
  button->setGeometry(100, 100, 120, 40);
  const ordered_json first = show(content, QSize(800, 600), false);
  EXPECT_EQ(first["snapshot_sequence"], 1);
  EXPECT_EQ(first["pointer_release_sequence"], 0);
  EXPECT_EQ(first["schema"], "kestrix.gui.ui.v1");
  EXPECT_EQ(first["window"], (ordered_json{{"width", 800.0},
                                           {"height", 600.0},
                                           {"device_pixel_ratio", 1.0},
                                           {"coordinate_space", "tessel_window_logical"}}));

  // The event loop does not run between the clicks. All three releases fall before the next frame
  // and must share the one snapshot that is already scheduled.
  for (int i = 0; i < 3; ++i) click(QPointF(150, 120));
  EXPECT_TRUE(scope->isSnapshotScheduled());
  ASSERT_TRUE(waitUntil([&] { return written() >= 2; }));
  // Gives a surplus snapshot the chance to appear before the count is checked; without it the test
  // could pass too early.
  QCoreApplication::processEvents();
  const ordered_json second = ui();
  EXPECT_EQ(written(), 2);
  EXPECT_EQ(second["snapshot_sequence"], 2);
  // Snapshots are merged but releases are not: the number tells a reader which clicks this
  // snapshot already includes, here all 3.
  EXPECT_EQ(second["pointer_release_sequence"], 3);

  const std::vector<ordered_json> downs = journalOf("root_pointer_down");
  ASSERT_EQ(downs.size(), 3u);
  EXPECT_EQ(downs[0]["x"], 150.0);
  EXPECT_EQ(downs[0]["y"], 120.0);
  // The set of buttons held as Qt's number; the left button is 1.
  EXPECT_EQ(downs[0]["buttons"], 1);
  // From the innermost widget outwards: the button, the content and the window.
  EXPECT_EQ(downs[0]["hit_targets"], (ordered_json{"QPushButton", "QWidget", "QWidget"}));
}

TEST_F(GuiDiagnosticsScopeTest, TheTickTakesASnapshotAfterTheNextFrame) {
  show(new QLabel(QStringLiteral("等待")));
  const ordered_json next = nextSnapshot();
  // Snapshot 1 came from the start, so the tick added exactly one.
  EXPECT_EQ(next["snapshot_sequence"], 2);
  EXPECT_EQ(textsOf(next), std::vector<std::string>{"等待"});
}

TEST_F(GuiDiagnosticsScopeTest, AHitPathOfThirtyWidgetsKeepsTheInnermostTwenty) {
  auto* outer = new QWidget;
  QWidget* parent = outer;
  // With the outer widget and the tool button this makes 30 nested widgets below the window. The
  // class of the innermost is different, so the test can tell which end of the path was cut.
  for (int i = 0; i < 28; ++i) {
    auto* next = new QWidget;
    column(parent)->addWidget(next);
    parent = next;
  }
  auto* innermost = new QToolButton;
  column(parent)->addWidget(innermost);
  show(outer, QSize(300, 200));
  // The centre is translated through all the nested layouts into window coordinates. This works
  // only after show(), when the layouts have been applied.
  click(QPointF(innermost->mapTo(window.get(), innermost->rect().center())));
  const std::vector<ordered_json> downs = journalOf("root_pointer_down");
  ASSERT_EQ(downs.size(), 1u);
  const ordered_json& targets = downs[0]["hit_targets"];
  ASSERT_EQ(targets.size(), 20u);
  // The list starts at the widget that was hit and the outer ones are cut off, since the innermost
  // tell best what was pressed.
  EXPECT_EQ(targets[0], "QToolButton");
  EXPECT_EQ(targets[19], "QWidget");
}

// ---- ids ----

TEST_F(GuiDiagnosticsScopeTest, UnkeyedButtonsWithOneLabelCountTheirOccurrences) {
  auto* content = new QWidget;
  auto* layout = column(content);
  layout->addWidget(new QPushButton(QStringLiteral("保存")));
  layout->addWidget(new QPushButton(QStringLiteral("保存")));
  layout->addWidget(new QPushButton(QStringLiteral("取消")));
  const ordered_json ui = show(content);
  // A generated id is made of route, role, label and occurrence, with the label percent-encoded as
  // UTF-8. The count runs per label: the second "保存" gets 1 and "取消" starts at 0 again.
  EXPECT_EQ(ids(ui), (std::vector<std::string>{"auto:/:button:%E4%BF%9D%E5%AD%98:0", "auto:/:button:%E4%BF%9D%E5%AD%98:1",
                                               "auto:/:button:%E5%8F%96%E6%B6%88:0"}));
  const ordered_json& save = ui["controls"][0];
  // Tells a reader that the id depends on label and order and may change with the page. A named
  // control says "explicit" and has a "key" as well.
  EXPECT_EQ(save["identity"], "generated");
  EXPECT_FALSE(save.contains("key"));
  EXPECT_EQ(save["label"], "保存");
  EXPECT_EQ(save["role"], "button");
  EXPECT_EQ(save["route"], "/");
  EXPECT_EQ(save["route_current"], true);
  EXPECT_EQ(save["enabled"], true);
  EXPECT_EQ(save["visible"], true);
  EXPECT_EQ(testing_support::jsonKeys(save),
            (std::vector<std::string>{"kind", "enabled", "role", "id", "identity", "route", "route_current", "label",
                                      "visible", "bounds", "layout_bounds"}));
  // The text on a button is listed among the texts too, once for each button and so twice for
  // "保存".
  EXPECT_EQ(textsOf(ui), (std::vector<std::string>{"保存", "保存", "取消"}));
}

TEST_F(GuiDiagnosticsScopeTest, DuplicateIdsListOnlyVisibleControls) {
  auto* content = new QWidget;
  auto* layout = column(content);
  for (const char* key : {"dup.visible", "dup.visible", "dup.hidden", "dup.hidden"}) {
    auto* button = new QPushButton(QStringLiteral("按钮"));
    button->setObjectName(QString::fromLatin1(key));
    layout->addWidget(button);
  }
  show(content);
  // The fourth button is the second "dup.hidden". After this only one control with that name is
  // visible, so the name is no longer ambiguous, while both "dup.visible" buttons still are.
  content->findChildren<QPushButton*>()[3]->hide();
  const ordered_json ui = nextSnapshot();
  EXPECT_EQ(ui["duplicate_ids"], ordered_json{"key:dup.visible"});
  const ordered_json* visible = control(ui, "key:dup.visible");
  ASSERT_NE(visible, nullptr);
  EXPECT_EQ((*visible)["identity"], "explicit");
  EXPECT_EQ((*visible)["key"], "dup.visible");
}

// ---- bounds and visibility ----

TEST_F(GuiDiagnosticsScopeTest, AControlScrolledOutHasNoBoundsButKeepsItsLayoutBounds) {
  auto* content = new QWidget;
  auto* area = new QScrollArea;
  auto* list = new QWidget;
  auto* listLayout = column(list);
  auto* top = new QPushButton(QStringLiteral("顶部"));
  top->setObjectName(QStringLiteral("list.top"));
  top->setFixedHeight(40);
  listLayout->addWidget(top);
  // Pushes the lower button to at least 40 + 1000 = 1040, far below the 200 pixels the scroll area
  // shows.
  listLayout->addSpacing(1000);
  auto* bottom = new QPushButton(QStringLiteral("底部"));
  bottom->setObjectName(QStringLiteral("list.bottom"));
  bottom->setFixedHeight(40);
  listLayout->addWidget(bottom);
  area->setWidget(list);
  area->setWidgetResizable(true);
  area->setFixedSize(300, 200);
  area->setParent(content);
  area->move(0, 0);
  auto* outside = new QPushButton(QStringLiteral("窗外"), content);
  outside->setObjectName(QStringLiteral("outside"));
  // Begins at x 900 in a window 800 wide, so it lies wholly outside, but no scroll area cuts it.
  outside->setGeometry(900, 10, 80, 30);
  const ordered_json ui = show(content, QSize(800, 600), false);

  const ordered_json* scrolledOut = control(ui, "key:list.bottom");
  ASSERT_NE(scrolledOut, nullptr);
  // The bounds are the part left after clipping by the scroll area, and here nothing is left. The
  // layout bounds still tell where the control would be, so a reader knows in which direction to
  // scroll.
  EXPECT_TRUE((*scrolledOut)["bounds"].is_null());
  EXPECT_EQ((*scrolledOut)["visible"], false);
  EXPECT_GT((*scrolledOut)["layout_bounds"]["y"].get<double>(), 200.0);
  const ordered_json* shown = control(ui, "key:list.top");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ((*shown)["visible"], true);
  // Nothing of the upper button is cut, so both rectangles agree.
  EXPECT_EQ((*shown)["bounds"], (*shown)["layout_bounds"]);

  const ordered_json* away = control(ui, "key:outside");
  ASSERT_NE(away, nullptr);
  // Lying outside the window does not clear the bounds: the control keeps its rectangle and is
  // only reported as not visible. Null bounds thus mean clipped away, not merely out of the
  // window.
  EXPECT_EQ((*away)["bounds"], (ordered_json{{"x", 900.0}, {"y", 10.0}, {"width", 80.0}, {"height", 30.0}}));
  EXPECT_EQ((*away)["visible"], false);
}

TEST_F(GuiDiagnosticsScopeTest, AControlOfNoSizeHasNoRecord) {
  auto* content = new QWidget;
  auto* flat = new QPushButton(QStringLiteral("零"), content);
  flat->setObjectName(QStringLiteral("flat"));
  // Width 0 with a height of 30: one empty side is enough to leave the control out altogether,
  // unlike a scrolled-out one, which is still listed.
  flat->setGeometry(10, 10, 0, 30);
  const ordered_json ui = show(content, QSize(400, 300), false);
  EXPECT_EQ(control(ui, "key:flat"), nullptr);
}

TEST_F(GuiDiagnosticsScopeTest, OpacityZeroAndHiddenMakeControlsInvisibleAndDropTheirTexts) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* faded = new QWidget;
  auto* fadedButton = new QPushButton(QStringLiteral("淡出"));
  fadedButton->setObjectName(QStringLiteral("faded"));
  column(faded)->addWidget(fadedButton);
  faded->layout()->addWidget(new QLabel(QStringLiteral("看不见")));
  auto* effect = new QGraphicsOpacityEffect(faded);
  effect->setOpacity(0.0);
  // The effect sits on the parent, not on the button. Opacity has to be looked up along all
  // ancestors, since the button itself knows nothing of it.
  faded->setGraphicsEffect(effect);
  layout->addWidget(faded);
  auto* hidden = new QWidget;
  auto* hiddenButton = new QPushButton(QStringLiteral("收起"));
  hiddenButton->setObjectName(QStringLiteral("hidden"));
  column(hidden)->addWidget(hiddenButton);
  hidden->layout()->addWidget(new QLabel(QStringLiteral("也看不见")));
  layout->addWidget(hidden);
  layout->addWidget(new QLabel(QStringLiteral("看得见")));
  show(content);
  // Hidden only after the first snapshot, so the next one has to read the state afresh. The button
  // is hidden through its parent.
  hidden->hide();
  const ordered_json ui = nextSnapshot();
  for (const char* id : {"key:faded", "key:hidden"}) {
    const ordered_json* c = control(ui, id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ((*c)["visible"], false) << id;
  }
  // The controls stay listed as invisible, but texts nobody can see are left out, so the list
  // holds what an operator can read.
  EXPECT_EQ(textsOf(ui), std::vector<std::string>{"看得见"});
}

TEST_F(GuiDiagnosticsScopeTest, IgnorePointerAndAPageUnderAnOpenDialogAreNotEnabled) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* glass = new QWidget;
  // Set on the parent only. The button itself is enabled for Qt, but no click reaches it, so the
  // snapshot reports it as not enabled although its route is the current one.
  glass->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* under = new QPushButton(QStringLiteral("穿透"));
  under->setObjectName(QStringLiteral("under-glass"));
  column(glass)->addWidget(under);
  layout->addWidget(glass);
  auto* page = new QPushButton(QStringLiteral("页面"));
  page->setObjectName(QStringLiteral("page.action"));
  layout->addWidget(page);
  const ordered_json before = show(content);
  EXPECT_EQ((*control(before, "key:under-glass"))["enabled"], false);
  EXPECT_EQ((*control(before, "key:under-glass"))["route_current"], true);
  EXPECT_EQ((*control(before, "key:page.action"))["enabled"], true);

  // Filled in by the builder when the dialog is made, and needed later to close it from outside.
  // It may be used only while the dialog is open.
  LumaverilDialogRoute* route = nullptr;
  auto dialog = showLumaverilDialogAny(window.get(), [&route](LumaverilDialogRoute& r) -> QWidget* {
    route = &r;
    auto* body = new QWidget;
    auto* ok = new QPushButton(QStringLiteral("好"));
    ok->setObjectName(QStringLiteral("dialog.ok"));
    column(body)->addWidget(ok);
    return body;
  });
  const ordered_json open = nextSnapshot();
  const ordered_json* pageAction = control(open, "key:page.action");
  ASSERT_NE(pageAction, nullptr);
  EXPECT_EQ((*pageAction)["route"], "/");
  // The page's button is still there and visible, but an open dialog takes the input. Its route is
  // then no longer the current one, and that alone makes it not enabled.
  EXPECT_EQ((*pageAction)["route_current"], false);
  EXPECT_EQ((*pageAction)["enabled"], false);
  const ordered_json* ok = control(open, "key:dialog.ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ((*ok)["route"], "unnamed");
  EXPECT_EQ((*ok)["route_current"], true);
  EXPECT_EQ((*ok)["enabled"], true);

  ASSERT_NE(route, nullptr);
  route->dismiss();
  // Waits until the dialog has really ended, so that the next snapshot does not still find it.
  runTask(std::move(dialog));
  const ordered_json closed = nextSnapshot();
  EXPECT_EQ((*control(closed, "key:page.action"))["enabled"], true);
  EXPECT_EQ(control(closed, "key:dialog.ok"), nullptr);
}

// A dialog window of its own over the window (a file dialog, window-modal over it): its controls
// are listed on a route above the window's, in the window's coordinates, and the window's are not
// enabled while it is open.
TEST_F(GuiDiagnosticsScopeTest, ADialogWindowOverTheWindowIsARouteAboveIt) {
  auto* page = new QPushButton(QStringLiteral("页面"));
  page->setObjectName(QStringLiteral("page.action"));
  show(page);
  // Its parent is the window, but it is a top-level window of its own and not part of the window's
  // widget area, so a search of the page's layout alone would not find it.
  auto* dialog = new QDialog(window.get());
  dialog->setWindowModality(Qt::WindowModal);
  auto* name = new QLineEdit(QStringLiteral("a.json"));
  name->setObjectName(QStringLiteral("file.name"));
  column(dialog)->addWidget(name);
  dialog->resize(300, 120);
  dialog->move(window->mapToGlobal(QPoint(100, 50)));
  dialog->show();
  ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
  const ordered_json open = nextSnapshot();
  const ordered_json* field = control(open, "key:file.name");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ((*field)["route"], "unnamed");
  EXPECT_EQ((*field)["route_current"], true);
  EXPECT_EQ((*field)["enabled"], true);
  EXPECT_EQ((*field)["value"], "a.json");
  // The expected position goes through global coordinates, because the two windows share only the
  // screen. The dialog has no margins and was moved to (100, 50) of the window, so the field
  // should lie about there.
  const QPoint at = window->mapFromGlobal(name->mapToGlobal(QPoint(0, 0)));
  EXPECT_EQ((*field)["bounds"]["x"].get<double>(), at.x());
  EXPECT_EQ((*field)["bounds"]["y"].get<double>(), at.y());
  EXPECT_EQ((*control(open, "key:page.action"))["enabled"], false);
  EXPECT_EQ((*control(open, "key:page.action"))["route_current"], false);

  // Hiding is enough: a dialog that exists but is not shown is no route, and the page is enabled
  // again.
  dialog->hide();
  const ordered_json closed = nextSnapshot();
  EXPECT_EQ(control(closed, "key:file.name"), nullptr);
  EXPECT_EQ((*control(closed, "key:page.action"))["enabled"], true);
  delete dialog;
}

// A control without a name of its own takes the caption whose buddy it is (its mnemonic and colon
// left out); a control inside another (a row's delete button) names itself only, and the row's
// label does not run into it.
TEST_F(GuiDiagnosticsScopeTest, ABuddyCaptionNamesAControlAndANestedControlNamesItselfOnly) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* caption = new QLabel(QStringLiteral("轨迹名称(&N)："));
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("name"));
  // A hint inside the field could serve as a name too, so this also checks that the buddy's
  // caption comes before it.
  field->setPlaceholderText(QStringLiteral("例如 示教 1"));
  caption->setBuddy(field);
  layout->addWidget(caption);
  layout->addWidget(field);
  // A slider has no text of its own, so without the buddy it would have no label.
  auto* strength = new QSlider(Qt::Horizontal);
  strength->setObjectName(QStringLiteral("strength"));
  auto* strengthCaption = new QLabel(QStringLiteral("力度 4"));
  strengthCaption->setBuddy(strength);
  layout->addWidget(strengthCaption);
  layout->addWidget(strength);
  auto* row = new QPushButton(QStringLiteral("示教轨迹"));
  row->setObjectName(QStringLiteral("row"));
  row->setMinimumHeight(40);
  // A child of the row's button with no text, only a tooltip, which becomes its label. The row
  // must keep "示教轨迹" alone, or its name would change with the buttons placed in it.
  auto* remove = new QToolButton(row);
  remove->setObjectName(QStringLiteral("row.delete"));
  remove->setToolTip(QStringLiteral("删除"));
  layout->addWidget(row);
  const ordered_json ui = show(content);
  EXPECT_EQ((*control(ui, "key:name"))["label"], "轨迹名称");
  EXPECT_EQ((*control(ui, "key:strength"))["label"], "力度 4");
  EXPECT_EQ((*control(ui, "key:row"))["label"], "示教轨迹");
  EXPECT_EQ((*control(ui, "key:row.delete"))["label"], "删除");
}

// A button's or a caption's mnemonic marker is no part of what it reads: the toolkit's own
// dialogs (a file dialog's "打开(&O)") name their controls as the operator reads them.
TEST_F(GuiDiagnosticsScopeTest, ButtonsAndCaptionsReadWithoutTheirMnemonicMarker) {
  struct Case {
    const char* shown;
    const char* reads;
  };
  // A marker in brackets goes away together with the brackets, a single & is dropped, and &&
  // stands for a real & and is kept as one. The last text has no marker and must pass unchanged.
  const std::vector<Case> cases = {
      {"打开(&O)", "打开"}, {"保存(&S)", "保存"}, {"&Open", "Open"}, {"Save && Close", "Save & Close"}, {"导入", "导入"}};
  auto* content = new QWidget;
  auto* layout = column(content);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto* button = new QPushButton(QString::fromUtf8(cases[i].shown));
    button->setObjectName(QStringLiteral("b") + QString::number(i));
    layout->addWidget(button);
  }
  auto* caption = new QLabel(QStringLiteral("文件名称(&N)："));
  auto* field = new QLineEdit;
  caption->setBuddy(field);
  layout->addWidget(caption);
  layout->addWidget(field);
  const ordered_json ui = show(content);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ordered_json* button = control(ui, "key:b" + std::to_string(i));
    ASSERT_NE(button, nullptr) << cases[i].shown;
    EXPECT_EQ((*button)["label"], cases[i].reads) << cases[i].shown;
  }
  const std::vector<std::string> texts = textsOf(ui);
  // As a text the caption keeps its colon, because that is what is on the screen. Only when it
  // names a control is the colon dropped as well.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "文件名称："), texts.end());
}

// ---- text fields ----

TEST_F(GuiDiagnosticsScopeTest, AnObscuredFieldHasNoValueAndAPasswordLabelRedactsTheGeneratedId) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* secret = new QLineEdit;
  secret->setPlaceholderText(QStringLiteral("Password"));
  secret->setEchoMode(QLineEdit::Password);
  // The value looked for in the file below. Only its first part is searched, so a partly redacted
  // value would be found too.
  secret->setText(QStringLiteral("hunter2-x"));
  layout->addWidget(secret);
  auto* name = new QLineEdit;
  name->setObjectName(QStringLiteral("form.name"));
  name->setAccessibleName(QStringLiteral("名称"));
  name->setText(QStringLiteral("左臂"));
  layout->addWidget(name);
  const ordered_json ui = show(content);
  ASSERT_EQ(ui["controls"].size(), 2u);
  const ordered_json& password = ui["controls"][0];
  // The generated id would end in "Password:0", which has the form of a password and its value, so
  // the redaction replaces the count. The label alone has no such form and stays readable.
  EXPECT_EQ(password["id"], "auto:/:text_field:Password:[REDACTED]");
  EXPECT_EQ(password["label"], "Password");
  EXPECT_EQ(password["obscured"], true);
  // The key is missing altogether, not empty or masked, so nothing about the content, such as its
  // length, can be read from it.
  EXPECT_FALSE(password.contains("value"));
  EXPECT_EQ(password["has_focus"], true);  // the window's first field takes the focus
  EXPECT_EQ(password["can_request_focus"], true);
  // Searches the whole file and not just this control, since the value could also slip in through
  // the texts.
  EXPECT_EQ(readFileBytes(path("run") + QStringLiteral("/ui.json")).indexOf("hunter2"), -1);
  const ordered_json& field = ui["controls"][1];
  EXPECT_EQ(field["id"], "key:form.name");
  EXPECT_EQ(field["label"], "名称");
  EXPECT_EQ(field["value"], "左臂");
  EXPECT_EQ(field["read_only"], false);
  EXPECT_EQ(field["has_focus"], false);
  // A field that can be read has "value" between its label and its focus state. This order is part
  // of what is checked, so a new key has to be added here at its place.
  EXPECT_EQ(testing_support::jsonKeys(field),
            (std::vector<std::string>{"kind", "enabled", "read_only", "obscured", "label", "value", "has_focus",
                                      "can_request_focus", "role", "id", "identity", "key", "route", "route_current",
                                      "visible", "bounds", "layout_bounds"}));
}

// ---- tap regions ----

TEST_F(GuiDiagnosticsScopeTest, AnInkWellAroundATextFieldIsAControlOnlyWhenKeyed) {
  auto* content = new QWidget;
  auto* layout = column(content);
  // Two wells built alike except for their name, so a difference in the result comes from the name
  // alone.
  for (const QString& key : {QString(), QStringLiteral("well.keyed")}) {
    auto* well = new ShellTappable(0.97, true);
    // An empty action is enough to make the well tappable; without one it would be reported as not
    // enabled.
    well->setOnTap([] {});
    well->setObjectName(key);
    auto* field = new QLineEdit;
    field->setObjectName(key.isEmpty() ? QStringLiteral("field.plain") : QStringLiteral("field.in-keyed"));
    column(well)->addWidget(field);
    layout->addWidget(well);
  }
  const ordered_json ui = show(content);
  // The unnamed well is left out and its field stands for it. A named well was named in order to
  // be found, so it is listed, before the field it contains.
  EXPECT_EQ(ids(ui), (std::vector<std::string>{"key:field.plain", "key:well.keyed", "key:field.in-keyed"}));
  EXPECT_EQ((*control(ui, "key:well.keyed"))["kind"], "ink_well");
  EXPECT_EQ((*control(ui, "key:well.keyed"))["role"], "button");
}

TEST_F(GuiDiagnosticsScopeTest, InsideATappableListTileAGestureIsNoControlButAnIconButtonIs) {
  auto* content = new QWidget;
  QWidget* tile = roleWidget(GuiDiagnosticsRoles::listTile, nullptr, QStringLiteral("list.row"));
  // This property makes the tile a control. The second tile below has a name but not the property,
  // and is not listed.
  tile->setProperty("tappable", true);
  tile->setProperty("selected", true);
  auto* tileLayout = column(tile);
  QWidget* gesture = roleWidget(GuiDiagnosticsRoles::gestureArea);
  gesture->setProperty(GuiDiagnosticsRoles::kGesturesProperty, QStringList{GuiDiagnosticsRoles::gestureTap});
  // Gives the area a size, as a widget without one would be left out for that reason and the test
  // would prove nothing.
  gesture->setMinimumHeight(30);
  tileLayout->addWidget(gesture);
  auto* more = new QToolButton;
  more->setToolTip(QStringLiteral("更多"));
  tileLayout->addWidget(more);
  QWidget* untapped = roleWidget(GuiDiagnosticsRoles::listTile, nullptr, QStringLiteral("list.static"));
  untapped->setMinimumHeight(20);
  column(content)->addWidget(tile);
  content->layout()->addWidget(untapped);
  const ordered_json ui = show(content);
  // Tapping the plain gesture area is the same as tapping the row, so listing both would be
  // double. The icon button does something of its own and is kept.
  EXPECT_EQ(ids(ui), (std::vector<std::string>{"key:list.row", "auto:/:icon_button:%E6%9B%B4%E5%A4%9A:0"}));
  const ordered_json& row = ui["controls"][0];
  EXPECT_EQ(row["kind"], "list_tile");
  // A tile's value is its "selected" property.
  EXPECT_EQ(row["value"], true);
  EXPECT_EQ(ui["controls"][1]["tooltip"], "更多");
}

TEST_F(GuiDiagnosticsScopeTest, AKeyedSegmentedControlGivesEachSegmentItsKeyAndSelection) {
  auto* content = new QWidget;
  QWidget* group = roleWidget(GuiDiagnosticsRoles::segmentedButton, nullptr, QStringLiteral("mode"));
  auto* row = new QHBoxLayout(group);
  for (const char* value : {"a", "b"}) {
    // The text is the upper-case form of the value, so an id built from the text instead of the
    // value property would show up as "mode.A".
    auto* segment = new QPushButton(QString::fromLatin1(value).toUpper());
    segment->setCheckable(true);
    segment->setChecked(QLatin1String(value) == QLatin1String("b"));
    segment->setProperty(GuiDiagnosticsRoles::kSegmentValueProperty, QString::fromLatin1(value));
    row->addWidget(segment);
  }
  column(content)->addWidget(group);
  const ordered_json ui = show(content);
  // The group gets no record of its own. Its name is joined with each segment's value, so "mode"
  // and "b" give "key:mode.b", and the segments themselves need no names.
  ASSERT_EQ(ids(ui), (std::vector<std::string>{"key:mode.a", "key:mode.b"}));
  for (int i = 0; i < 2; ++i) {
    const ordered_json& segment = ui["controls"][i];
    EXPECT_EQ(segment["group_key"], "mode");
    EXPECT_EQ(segment["value"], i == 0 ? "a" : "b");
    // Only the second segment was checked. The value names the segment and does not change with
    // the selection, which is reported apart from it.
    EXPECT_EQ(segment["selected"], i == 1);
    EXPECT_EQ(segment["key"], i == 0 ? "mode.a" : "mode.b");
  }
}

// ---- scoped keys ----

TEST_F(GuiDiagnosticsScopeTest, ANoticeIsReportedAsItsDismissControlAndASwipeDownClosesIt) {
  show(new QLabel(QStringLiteral("页面")));
  // A guarded pointer, because the controller is not owned by the test and may be deleted when the
  // notice goes; it then reads as null and does not dangle.
  QPointer<LumaverilSnackBarController> notice =
      showDiagnosticSnackBar(window.get(), QStringLiteral("logs.notice"), QStringLiteral("已复制"),
                             lumaverilToastNoticeBuilder(window.get(), QStringLiteral("已复制")));
  ASSERT_TRUE(notice);
  ASSERT_TRUE(notice->isVisible());
  const QString controlId = notice->content()->objectName();
  // The middle part of the name is made when the notice is shown, so only its two ends can be
  // checked here. The whole name is read from the widget to find the control.
  EXPECT_TRUE(controlId.startsWith(QStringLiteral("logs.notice.")) && controlId.endsWith(QStringLiteral(".dismiss")));
  const ordered_json ui = nextSnapshot();
  const ordered_json* dismiss = control(ui, "key:" + controlId.toStdString());
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ((*dismiss)["kind"], "dismissible");
  EXPECT_EQ((*dismiss)["dismiss_direction"], "down");
  EXPECT_EQ((*dismiss)["role"], "dismissible");
  EXPECT_EQ((*dismiss)["label"], "已复制");

  const QRect box = notice->content()->geometry();
  mouse(QEvent::MouseButtonPress, QPointF(box.center()));
  // Released half the notice's height below the press, in the reported direction "down" and with
  // no move event between. That distance must be enough to close the notice.
  mouse(QEvent::MouseButtonRelease, QPointF(box.center()) + QPointF(0, box.height() * 0.5), Qt::NoButton);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isClosed());
  // The reason tells a swipe from a notice that ran out of time; as the clock does not move after
  // the snapshot, only the swipe can have closed it.
  EXPECT_EQ(notice->closeReason(), "swipe");
}

// A plain toast is its message's own widget: the snapshot names the message as the dismiss
// control's label and lists it among the texts, so that a run's error is readable there.
TEST_F(GuiDiagnosticsScopeTest, APlainToastIsListedWithItsMessage) {
  show(new QLabel(QStringLiteral("页面")));
  const QString message = QStringLiteral("执行错误: 控制连接中断");
  QPointer<LumaverilSnackBarController> toast = showLumaverilToast(window.get(), message, LumaverilTone::danger);
  ASSERT_TRUE(toast);
  ASSERT_TRUE(toast->isVisible());
  const ordered_json ui = nextSnapshot();
  const auto controls = ui["controls"];
  // The toast is given no name here, so it is looked up by its role. The list is copied first so
  // that both iterators belong to the same object.
  const auto dismiss = std::find_if(controls.begin(), controls.end(),
                                    [](const ordered_json& c) { return c["role"] == "dismissible"; });
  ASSERT_NE(dismiss, controls.end()) << ui.dump();
  EXPECT_EQ((*dismiss)["label"], message.toStdString());
  const auto texts = ui["texts"];
  // Exactly one: the message is drawn by the toast itself and also serves as its label, and it
  // must be neither missing from the texts nor listed twice.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const ordered_json& t) { return t["text"] == message.toStdString(); }), 1)
      << ui.dump();
}

TEST_F(GuiDiagnosticsScopeTest, ThePinchAreaOfAScaleScopeIsAMultitouchGesture) {
  // Unnamed on purpose: the explicit id in the result can come only from the scope placed around
  // it.
  QWidget* pinch = roleWidget(GuiDiagnosticsRoles::gestureArea);
  pinch->setProperty(GuiDiagnosticsRoles::kGesturesProperty,
                     QStringList{GuiDiagnosticsRoles::gesturePan, GuiDiagnosticsRoles::gestureScale});
  auto* stage = new core::GuiDiagnosticsScaleScope(core::GuiDiagnosticsScaleScope::kViewportPinchId, pinch);
  const ordered_json ui = show(stage);
  // The scope and the area inside it make one control together, not one each.
  ASSERT_EQ(ui["controls"].size(), 1u);
  const ordered_json& c = ui["controls"][0];
  EXPECT_EQ(c["id"], "key:3d.viewport.pinch");
  EXPECT_EQ(c["role"], "gesture");
  // Tells whoever drives the window that a mouse will not do: the gesture needs at least two touch
  // points at once.
  EXPECT_EQ(c["input_method"], "multitouch_scale");
  EXPECT_EQ(c["minimum_pointers"], 2);
  EXPECT_EQ(c["identity"], "explicit");
}

// ---- the design system's controls ----

TEST_F(GuiDiagnosticsScopeTest, DesignSystemControlsReportTheirRoleFromTheirKindProperty) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* update = new ShellIconButton(ShellGlyph::refresh, 32, QStringLiteral("shell.update"), QStringLiteral("检查更新"), [] {});
  layout->addWidget(update);
  auto* busy = new ShellIconButton(ShellGlyph::refresh, 32, QStringLiteral("shell.refresh"), QStringLiteral("刷新"), [] {});
  // A busy button has an action but does not take it now, so it is reported as not enabled, just
  // like the tappable without any action below.
  busy->setBusy(true);
  layout->addWidget(busy);
  auto* chip = new ShellTappable(0.97, true);
  chip->setObjectName(QStringLiteral("shell.chip"));
  chip->setMinimumHeight(20);
  layout->addWidget(chip);  // no tap action: not enabled
  const ordered_json ui = show(content);
  const ordered_json* icon = control(ui, "key:shell.update");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ((*icon)["kind"], "icon_button");
  EXPECT_EQ((*icon)["tooltip"], "检查更新");
  // These buttons show only a glyph, so the tooltip text is the label as well.
  EXPECT_EQ((*icon)["label"], "检查更新");
  EXPECT_EQ((*icon)["enabled"], true);
  EXPECT_EQ((*control(ui, "key:shell.refresh"))["enabled"], false);
  EXPECT_EQ((*control(ui, "key:shell.chip"))["kind"], "ink_well");
  EXPECT_EQ((*control(ui, "key:shell.chip"))["enabled"], false);
}

// A chip reports whether it is on: its "selected" when it has one, else the checked state of a
// checkable button (a filter chip), read anew by each snapshot.
TEST_F(GuiDiagnosticsScopeTest, AChipReportsItsSelectionOrItsCheckedState) {
  auto* content = new QWidget;
  auto* layout = column(content);
  auto* filter = new QPushButton(QStringLiteral("显示机械臂参考"));
  filter->setCheckable(true);
  filter->setObjectName(QStringLiteral("page.filter"));
  setGuiDiagnosticsRole(filter, GuiDiagnosticsRoles::chip);
  layout->addWidget(filter);
  auto* choice = new QPushButton(QStringLiteral("标准"));
  choice->setCheckable(true);
  // Set against the "selected" property on purpose. If the checked state were read first, the
  // first snapshot would say true.
  choice->setChecked(true);  // its "selected" wins
  choice->setProperty("selected", false);
  choice->setObjectName(QStringLiteral("page.choice"));
  setGuiDiagnosticsRole(choice, GuiDiagnosticsRoles::chip);
  layout->addWidget(choice);
  const ordered_json off = show(content);
  ASSERT_NE(control(off, "key:page.filter"), nullptr);
  EXPECT_EQ((*control(off, "key:page.filter"))["kind"], "chip");
  EXPECT_EQ((*control(off, "key:page.filter"))["value"], false);
  EXPECT_EQ((*control(off, "key:page.filter"))["label"], "显示机械臂参考");
  EXPECT_EQ((*control(off, "key:page.choice"))["value"], false);
  // Changed without telling the scope: there is no signal to it, so the new values appear with the
  // next tick. The filter changes by its checked state and the other chip by its property.
  filter->setChecked(true);
  choice->setProperty("selected", true);
  const ordered_json on = nextSnapshot();
  EXPECT_EQ((*control(on, "key:page.filter"))["value"], true);
  EXPECT_EQ((*control(on, "key:page.choice"))["value"], true);
}

}  // namespace
