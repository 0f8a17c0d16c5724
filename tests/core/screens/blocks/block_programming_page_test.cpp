// The block programming page driven by its keys, over the simulated controller through the real
// coordinator after the connect step: editing in both layouts, the properties panel's editors,
// recording joint angles and poses from the arm, zero gravity, running and stopping, the exit
// protocol, program files, and the round trip through the teaching page.

#include "core/screens/blocks/block_programming_screen.h"

#include "core/models/block_pose_command.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/unsaved_work_providers.h"
#include "core/screens/blocks/block_programming_widgets.h"
#include "core/screens/blocks/block_properties_panel.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/services/discovery/active_arm_selection.h"
#include "core/services/programs/program_executor.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/clock.h"
#include "platform/async/uncaught_error.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "tests/core/screens/dialog_test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tests/support/json_files.h"
#include "tests/support/sim_arms.h"
#include "tests/support/widget_keys.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace {

using namespace std::chrono_literals;
using core::Block;
using core::BlockType;
using testing_support::byKey;
using testing_support::click;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;
using Json = platform::ordered_json;

// Reads the whole file and decodes it as UTF-8, which the Chinese program names in the saved files
// need.
QString readText(const QString& path) { return QString::fromUtf8(testing_support::readFileBytes(path)); }

// Writes the bytes as given, replacing earlier content; the file is closed and flushed when the
// function returns, so the page can open it at once. An ASSERT here ends this helper alone, and
// the calling test carries on with its next statement.
void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Runs the page against a simulated controller. SetUp starts the simulator, builds the provider
// scope and connects the arms; a test then calls openPage, acts through widget keys and waits for
// the page or the simulator to reach a state. TearDown takes the page down first and the arm's
// links and providers after it. Subclasses change the setup through armCount and withArm.
class BlockPageTest : public testing_support::TempDirTest {
 public:
  // The order matters: the temporary folder must exist before its path goes into the overrides,
  // the scope before an arm can be connected through its container, and the connection before the
  // reply counters are put in place.
  void SetUp() override {
    testing_support::TempDirTest::SetUp();
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = armCount(), .gripperVelocity = 5.0}, &error))
        << error.toStdString();
    // Both folders point into the temporary directory, so nothing is written to the user's own.
    // The two file dialogs are scripted objects shared with the fixture, which lets a test set the
    // answer before it presses open or save.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::documentsFolderProvider.overrideWithValue(tempDir.path()),
        core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(openDialog)),
        core::saveFileDialogProvider.overrideWithValue(std::shared_ptr<platform::SaveFileDialog>(saveDialog))});
    // The callback does nothing; the subscription itself is what counts, as it keeps the state
    // listener in use until TearDown cancels it.
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    // Without an arm the setup ends here: the simulator runs, but nothing is connected, no slot is
    // chosen and the reply counters stay empty.
    if (!withArm()) return;
    for (int arm = 0; arm < armCount(); ++arm) runTask(arms.connectArm(container(), arm));
    // Arm 0 is the one in the left slot, so the tests read replies[0] for the left arm and
    // replies[1] for the right.
    core::setActiveArmSlot(container(), core::ArmSlot::left);
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
    ASSERT_TRUE(waitUntil([&] { return armReady(); }));
    // The counters are installed after the connection is up, so replies given while connecting do
    // not count towards the numbers a test expects.
    for (int arm = 0; arm < armCount(); ++arm) {
      for (const char* method : {"enable_hold", "cancel_operation", "start_gravity_compensation", "move_once"}) {
        // The hook leaves the reply as it is and only counts it. The method name is captured as a
        // pointer, which stays valid because it points to a string literal.
        arms.sim->rewriteReplies(method, [this, arm, method](Json& reply) {
          // A reply without an ok field counts as accepted, one with ok false or with an error
          // does not. A rejected enable_hold therefore leaves its count unchanged.
          if (reply.value("ok", true) != false && !reply.contains("error")) ++replies[arm][method];
        }, -1, arm);
      }
    }
  }
  // The window goes first, so that whatever the page sends to the arm on its way out still finds a
  // live coordinator and link. The subscription, the links, the scope and the temporary folder
  // follow in that order, each before the things it relies on.
  void TearDown() override {
    // Deleting a null pointer does nothing, so a test may delete the window itself as long as it
    // sets the member to null afterwards.
    delete window;
    if (arms.sim) {
      for (int arm = 0; arm < arms.sim->armCount(); ++arm) {
        arms.sim->guideByHand(arm, {});
        // A test that leaves an arm moving fails here even when its own checks passed. The check
        // is an EXPECT, so the remaining steps of the teardown still run.
        EXPECT_TRUE(waitUntil([&] { return arms.sim->arm(arm).stopState() == "CONFIRMED"; }, 10s)) << "arm " << arm << " moves";
      }
    }
    live.cancel();
    arms.disposeLinks();
    scope.reset();
    testing_support::TempDirTest::TearDown();
  }
  // Commands go out once the arm is operational and ready for motion, with a state frame in.
  bool armReady() {
    // The status may be absent, for instance before an arm is connected, and the coordinator may
    // be null; the order of the conditions guards both before they are used. The last state frame
    // is needed too, since an arm can be operational before its first frame has been read.
    const std::optional<core::ArmSessionStatus> status = container().read(core::activeArmSessionStatusProvider);
    return status && status->phase == core::ArmConnectionPhase::operational && status->motionReady && coordinator() &&
           coordinator()->lastStateFrame() != nullptr;
  }
  // SetUp calls this after the test object has been fully constructed, so the override of a
  // subclass takes effect. The two slots the tests use, left and right, are served by the values 1
  // and 2.
  virtual int armCount() const { return 1; }
  virtual bool withArm() const { return true; }
  // Valid from the moment SetUp creates the scope until TearDown resets it.
  platform::ProviderContainer& container() { return scope->container(); }

  // The apps page as the navigator's root and the block page pushed over it by its entry.
  void openPage(QSize size = QSize(1280, 860)) {
    // The window owns the navigator and, through it, the pages; the members navigator and page
    // merely point into it. TearDown deletes the window.
    window = new QWidget;
    window->resize(size);
    navigator = new PageNavigator(window);
    navigator->setGeometry(QRect(QPoint(), size));
    navigator->setRoot(new FunctionPanelScreen());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The block page is opened by its entry on the apps page, as a user would, so the depth of 2
    // also shows that the entry works and that there is a page to go back to.
    click(byKey(navigator->root(), QStringLiteral("app.blocks")));
    ASSERT_EQ(navigator->depth(), 2);
    page = qobject_cast<BlockProgrammingScreen*>(navigator->top());
    ASSERT_NE(page, nullptr);
    // Set right after the page is created, before a test can press the record key that uses it.
    // The lambda holds the fixture, which outlives the page because TearDown deletes the window.
    page->state().teachingPageFactory = [this] { return new TrajectoryTeachingScreen(container(), nullptr, false); };
    QApplication::processEvents();
    // Building and first painting the page may hold the loop long enough for the state watchdog
    // to call the arm silent until its next frame is read.
    if (withArm()) ASSERT_TRUE(waitUntil([&] { return armReady(); }));
  }
  // The navigator is not managed by a layout, so it has to be resized along with the window.
  // Processing the events lets the page switch between its wide and narrow layout before the
  // caller looks at it.
  void resize(QSize size) {
    window->resize(size);
    navigator->setGeometry(QRect(QPoint(), size));
    QApplication::processEvents();
  }
  // Goes through the page and is therefore usable only while the page exists. Tests that leave the
  // page copy the owner tag and the coordinator beforehand.
  core::_BlockProgrammingScreenState& state() { return page->state(); }
  // Searches the whole window and not just the block page, so it also reaches pages pushed above
  // it. A key that is not there gives null, which is why the tests can wait for an editor to
  // appear by comparing with null.
  template <typename T = QWidget>
  T* key(const QString& k) {
    return byKey<T>(window, k);
  }
  // Looks only inside the open dialogs and gives null as long as the key is not in one of them.
  // Waiting for a non-null result is how the tests wait for a dialog to open.
  template <typename W = QWidget>
  W* inDialog(const QString& k) {
    return screen_test::inOpenDialog<W>(window, k);
  }
  int openDialogs() { return screen_test::openDialogCount(window); }
  // Keeps the order of the page's notices, so last() is the newest one and mid(n) gives what was
  // added after a count of n was taken.
  QStringList notices() {
    QStringList out;
    for (const auto& n : state().notices()) out << n.message;
    return out;
  }
  // Looks through the whole history. A message that already appeared earlier in the test makes a
  // wait on it pass at once, so a test that expects the same text again has to compare counts or
  // look only at the notices after a mark.
  bool noticed(const QString& message) { return notices().contains(message); }
  // Refers to the program the page holds at this moment. Edits, opening a file and starting a new
  // program change it, so call this again after an edit instead of keeping the reference.
  const std::vector<Block>& blocks() { return state().program().blocks(); }
  // The index is not checked and must be below the number of blocks. Ids matter because the keys
  // of cards, handles and delete buttons are built from them, and they stay with a block when it
  // is moved.
  QString idAt(int index) { return blocks()[static_cast<std::size_t>(index)].id(); }
  // The new block goes to the end of the sequence and becomes the selected one, so the properties
  // panel shows its editor straight afterwards. Many tests rely on this and set a value right
  // after adding.
  void add(BlockType type) { click(key(QStringLiteral("blocks.add.") + core::name(type))); }
  // Clicks the card, so the row must have one at the moment; in a long program that holds only for
  // the rows in and near the view.
  void selectItem(int index) { click(key(QStringLiteral("blocks.item.") + idAt(index))); }
  // Returns a copy, so a value taken before an action can be compared with the parameters after
  // it.
  Json paramsAt(int index) { return blocks()[static_cast<std::size_t>(index)].params(); }
  // Follows the active arm: after a switch it returns the coordinator of the other arm, and it can
  // be null without a connection. Tests that still need the old arm's coordinator keep the shared
  // pointer from before.
  std::shared_ptr<core::ArmCommandCoordinator> coordinator() { return container().read(core::activeArmCommandCoordinatorProvider); }

  // Drags the handle of the block at `from` onto the place of the block at `to`.
  void dragBlock(int from, int to) {
    // Both handles are looked up and both points taken in global coordinates before the first
    // event, because the cards may shift once the drag has begun.
    QWidget* handle = key(QStringLiteral("blocks.drag.") + idAt(from));
    QWidget* target = key(QStringLiteral("blocks.drag.") + idAt(to));
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(target, nullptr);
    const QPoint start = handle->mapToGlobal(handle->rect().center());
    const QPoint end = target->mapToGlobal(target->rect().center());
    // The events go straight to the handle that was pressed, as they would under a mouse grab. The
    // local position is worked out anew from the global one for each event, so it stays right if
    // the handle moves along with its card.
    const auto send = [handle](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
      QMouseEvent event(type, QPointF(handle->mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
      QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // The way is split into six equal parts, so the drag passes over the rows between instead of
    // jumping. With the handles 120 pixels apart the moves are 20 pixels each, and the sixth lands
    // exactly on the target.
    for (int step = 1; step <= 6; ++step) {
      send(QEvent::MouseMove, start + (end - start) * step / 6, Qt::NoButton, Qt::LeftButton);
    }
    send(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
  }
  // Every text shown in the open dialogs.
  QStringList dialogTexts() { return screen_test::openDialogTexts(window); }
  // Appended to failing waits, so the output shows which notices the page gave instead of the
  // expected one.
  std::string shown() { return notices().join(QLatin1Char('|')).toStdString(); }
  // Rebuilds the owner name the page uses for its k-th zero-gravity session, counted from 1. It
  // must match the page's own format, or the generation checks would look at an owner that was not
  // used.
  QString gravityOwner(int k) { return state().ownerTag() + QStringLiteral(":gravity:") + QString::number(k); }

  // As the first member it takes effect before the others are built and lasts until they are
  // destroyed, so the override covers the whole life of the page.
  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  // Shared with the provider overrides, so answers set here reach the page and the requests it
  // made can be read back. In these tests a dialog without an answer behaves like a cancelled one.
  std::shared_ptr<platform::ScriptedOpenFileDialog> openDialog = std::make_shared<platform::ScriptedOpenFileDialog>();
  std::shared_ptr<platform::ScriptedSaveFileDialog> saveDialog = std::make_shared<platform::ScriptedSaveFileDialog>();
  // Held by pointer so that TearDown can end it at the right moment, after the window and the
  // links but before the temporary folder.
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  // Accepted replies, by arm index and then by method name. Reading a method that had no reply
  // inserts a zero, so a test can compare with 0 without checking first.
  std::map<int, std::map<std::string, int>> replies;
  QWidget* window = nullptr;
  PageNavigator* navigator = nullptr;
  // Points into the window and dangles once the page has been left. Tests that leave it watch a
  // QPointer instead, which turns null when the page is destroyed.
  BlockProgrammingScreen* page = nullptr;
};

// For what does not need an arm, such as editing, files and dialogs, and for what the page says
// when there is none to run on or record from.
class BlockPageWithoutArmTest : public BlockPageTest {
 protected:
  bool withArm() const override { return false; }
};

// Connects two arms and starts with the left one active, so that a test can switch to the right
// one while the page still holds something on the left.
class BlockPageTwoArmsTest : public BlockPageTest {
 protected:
  int armCount() const override { return 2; }
};

// ---- Editing -------------------------------------------------------------------------------------

TEST_F(BlockPageTest, EditsBlocksByTheirKeys) {
  openPage();
  // The default width of 1280 is above the limit of 840 pixels that the narrow layout test fixes.
  EXPECT_TRUE(page->isWideLayout());
  EXPECT_TRUE(key(QStringLiteral("blocks.empty"))->isVisible());
  // One type of every palette group.
  for (BlockType type : {BlockType::moveJoint, BlockType::gripper, BlockType::wait, BlockType::backToZero}) add(type);
  ASSERT_EQ(blocks().size(), 4u);
  EXPECT_EQ(blocks()[1].type(), BlockType::gripper);
  EXPECT_EQ(paramsAt(2), Block::getDefaultParams(BlockType::wait));
  // Adding a block selects it, so after four additions the last index, 3, is selected and the
  // panel shows that block's label.
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(3));
  EXPECT_FALSE(key(QStringLiteral("blocks.empty"))->isVisible());
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.count"))->text(), QStringLiteral("4 个积木"));
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.properties.label"))->text(), QStringLiteral("返回零位"));
  EXPECT_EQ(page->canvas()->itemAt(0)->description(), QStringLiteral("J1 → 0.000 rad"));

  selectItem(0);
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(0));
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.properties.label"))->text(), QStringLiteral("关节移动"));

  // The third block dragged by its handle onto the first: [wait, moveJoint, gripper, backToZero].
  const QString waitId = idAt(2);
  dragBlock(2, 0);
  ASSERT_EQ(idAt(0), waitId);
  EXPECT_EQ(blocks()[1].type(), BlockType::moveJoint);
  EXPECT_EQ(blocks()[2].type(), BlockType::gripper);
  // Index 0 was the joint move before the drag and is the wait block now. The selection thus sits
  // on the dragged block and did not follow the joint move to index 1.
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(0));
  EXPECT_TRUE(page->canvas()->itemAt(0)->look().isSelected);
  // A press on the card itself drags nothing: only the handle reorders.
  const QString first = idAt(0);
  QWidget* card = key(QStringLiteral("blocks.item.") + first);
  QTest::mousePress(card, Qt::LeftButton, {}, QPoint(80, 20));
  QTest::mouseMove(card, QPoint(80, 240));
  QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(80, 240));
  EXPECT_EQ(idAt(0), first);

  // Deleting the block at index 1 while index 3 is selected clears the selection.
  selectItem(3);
  click(key(QStringLiteral("blocks.item.") + idAt(1) + QStringLiteral(".delete")));
  // The sequence is now wait, gripper, backToZero. Index 3 no longer exists, and the selection is
  // expected to be dropped instead of moving down to the row the block now has.
  ASSERT_EQ(blocks().size(), 3u);
  EXPECT_EQ(state().selectedIndex(), std::nullopt);
  // The properties panel may be rebuilt a little after the click, hence the wait and not a direct
  // check.
  EXPECT_TRUE(waitUntil([&] { return key(QStringLiteral("blocks.properties.empty")) != nullptr; }));
  // And the properties panel's delete removes the selected one.
  selectItem(0);
  click(key(QStringLiteral("blocks.delete")));
  ASSERT_EQ(blocks().size(), 2u);
  EXPECT_EQ(blocks()[0].type(), BlockType::gripper);
  EXPECT_EQ(page->canvas()->itemCount(), 2);
  // The first and last marks belong to the row and not to the block: the gripper was in the middle
  // before and has to be shown as the first one after the wait block above it is gone.
  EXPECT_TRUE(page->canvas()->itemAt(0)->look().isFirst);
  EXPECT_TRUE(page->canvas()->itemAt(1)->look().isLast);
}

// A long program has items only for the rows in view and around them; scrolling brings the
// others, and a tap or an edit there reaches the block of that row.
TEST_F(BlockPageWithoutArmTest, ALongSequenceHasItemsForTheRowsInViewOnly) {
  openPage();
  std::vector<Block> many;
  // Even indexes are waits and odd ones grippers, with ids from 1 to 2000. Index 1998 is thus a
  // wait block, which the slider edit further down depends on.
  for (int i = 0; i < 2000; ++i) many.emplace_back(QString::number(i + 1), i % 2 == 0 ? BlockType::wait : BlockType::gripper);
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("long.arm"));
  writeBytes(path, QByteArray::fromStdString(
                       core::Program(QStringLiteral("long"), QStringLiteral("长"), QStringLiteral("me"), std::nullopt, many)
                           .serializeUtf8()));
  openDialog->answer(path);
  click(key(QStringLiteral("blocks.open")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已加载: 长")); })) << shown();
  core::_BlockCanvas* canvas = page->canvas();
  EXPECT_EQ(canvas->itemCount(), 2000);
  // itemCount counts the rows of the program, liveItemCount the widgets that exist for them. The
  // limit of 60 is far below 2000 yet leaves room for the rows kept ready around the view.
  EXPECT_LT(canvas->liveItemCount(), 60);
  ASSERT_NE(canvas->itemAt(0), nullptr);
  EXPECT_EQ(canvas->itemAt(1999), nullptr);

  auto* bar = key<QScrollArea>(QStringLiteral("blocks.sequence-scroll"))->verticalScrollBar();
  bar->setValue(bar->maximum());
  // The items for the new position are made while events are processed; without this the checks
  // below could still see those of the top rows.
  QApplication::processEvents();
  EXPECT_LT(canvas->liveItemCount(), 60);
  EXPECT_EQ(canvas->itemAt(0), nullptr);
  ASSERT_NE(canvas->itemAt(1999), nullptr);
  EXPECT_EQ(canvas->itemAt(1999)->look().isLast, true);
  EXPECT_EQ(canvas->itemAt(1998)->description(), core::blockDescription(blocks()[1998]));
  // Row 1998 and not the last one, because the last row is a gripper and has no seconds slider.
  selectItem(1998);
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(1998));
  // The slider counts hundredths of a second, so 250 stands for 2.5 s.
  key<QSlider>(QStringLiteral("blocks.wait.seconds"))->setValue(250);
  EXPECT_EQ(paramsAt(1998)["seconds"], 2.5);
  EXPECT_EQ(canvas->itemAt(1998)->description(), core::blockDescription(blocks()[1998]));
  // A deletion above the view moves every row up by one.
  state()._deleteBlock(0);
  QApplication::processEvents();
  EXPECT_EQ(canvas->itemCount(), 1999);
  // After the deletion, rows 1990 to 1998 are the new end of the program. Their items must show
  // the block that moved into the row and carry the row's index, otherwise a tap or a drag there
  // would reach a neighbour.
  for (int row = 1990; row < 1999; ++row) {
    ASSERT_NE(canvas->itemAt(row), nullptr) << row;
    EXPECT_EQ(canvas->itemAt(row)->block(), blocks()[static_cast<std::size_t>(row)]) << row;
    EXPECT_EQ(canvas->itemAt(row)->look().index, row);
  }
}

// Takes the widths on both sides of the limit: 839 is narrow and shows one panel at a time, 840 is
// wide and shows the three together. The tabs are numbered 0 for the palette, 1 for the sequence
// and 2 for the properties.
TEST_F(BlockPageTest, NarrowBelow840WithItsTabs) {
  openPage(QSize(839, 820));
  EXPECT_FALSE(page->isWideLayout());
  EXPECT_EQ(state().narrowTab(), 1);
  EXPECT_TRUE(key(QStringLiteral("blocks.tab"))->isVisible());
  EXPECT_TRUE(key(QStringLiteral("blocks.canvas-panel"))->isVisible());
  EXPECT_FALSE(key(QStringLiteral("blocks.palette-panel"))->isVisible());
  click(key(QStringLiteral("blocks.tab.palette")));
  EXPECT_EQ(state().narrowTab(), 0);
  EXPECT_TRUE(key(QStringLiteral("blocks.palette-panel"))->isVisible());
  add(BlockType::wait);  // adding shows the sequence
  EXPECT_EQ(state().narrowTab(), 1);
  EXPECT_TRUE(key(QStringLiteral("blocks.canvas-panel"))->isVisible());
  selectItem(0);  // selecting shows the properties
  EXPECT_EQ(state().narrowTab(), 2);
  EXPECT_TRUE(key(QStringLiteral("blocks.properties-panel"))->isVisible());
  EXPECT_FALSE(key(QStringLiteral("blocks.canvas-panel"))->isVisible());

  resize(QSize(840, 820));
  EXPECT_TRUE(page->isWideLayout());
  EXPECT_FALSE(key(QStringLiteral("blocks.tab"))->isVisible());
  for (const char* panel : {"blocks.palette-panel", "blocks.canvas-panel", "blocks.properties-panel"}) {
    EXPECT_TRUE(key(QString::fromLatin1(panel))->isVisible()) << panel;
  }
  EXPECT_EQ(key(QStringLiteral("blocks.palette-panel"))->width(), 212);
  EXPECT_EQ(key(QStringLiteral("blocks.properties-panel"))->width(), 300);
  add(BlockType::gripper);  // the wide layout leaves the tab alone
  selectItem(0);
  // Tab 2 is left over from the narrow layout. Adding would have moved it to 1 there, so the value
  // shows that the wide layout does not touch it.
  EXPECT_EQ(state().narrowTab(), 2);
}

// Mended: two blocks added within one millisecond got one id, and the saved program could not be
// opened again ("积木块 id 重复").
TEST_F(BlockPageWithoutArmTest, TwoBlocksAddedWithinOneMillisecondSaveAndOpenAgain) {
  openPage();
  {
    // The clock counts microseconds and the ids milliseconds, so this instant gives the id
    // 1700000000000. It stands still only inside the braces; the real clock is back before the
    // test saves and waits.
    platform::ManualClock clock(1'700'000'000'000'000);
    platform::ScopedClockOverride frozen(clock);
    add(BlockType::wait);
    add(BlockType::gripper);
  }
  ASSERT_EQ(blocks().size(), 2u);
  EXPECT_EQ(idAt(0), QStringLiteral("1700000000000"));
  // The second block finds the number of this millisecond taken and gets the next one,
  // 1700000000001.
  EXPECT_EQ(idAt(1), QStringLiteral("1700000000001"));
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("twins.arm"));
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已保存: 新程序")); })) << shown();
  click(key(QStringLiteral("blocks.new")));
  // The question comes although the program has just been saved: starting anew asks when there are
  // blocks in the sequence.
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.new.confirm")));
  ASSERT_TRUE(blocks().empty());
  openDialog->answer(path);
  click(key(QStringLiteral("blocks.open")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已加载: 新程序")); })) << shown();
  ASSERT_EQ(blocks().size(), 2u);
  // The ids are read back from the file and not given out again, so the pair stays distinct.
  EXPECT_EQ(idAt(1), QStringLiteral("1700000000001"));
}

// ---- Properties ------------------------------------------------------------------------------------

TEST_F(BlockPageWithoutArmTest, EveryEditorWritesItsParameters) {
  // The library is filled before the page opens, with a at index 0 and pick at index 1. The
  // trajectory row of the table chooses index 1 and expects both that name and that index to be
  // written.
  container().notifier(core::savedTrajectoriesProvider)->addTrajectory(QStringLiteral("a"), core::JointFrames{{0, 0, 0, 0, 0, 0}});
  container().notifier(core::savedTrajectoriesProvider)->addTrajectory(QStringLiteral("pick"), core::JointFrames{{0, 0, 0, 0, 0, 0}, {0.1, 0, 0, 0, 0, 0}});
  openPage();
  struct Case {
    BlockType type;
    // The edit gets the fixture as an argument, so the lambdas in the table need no captures. The
    // slider numbers in them are thousandths of a radian, of a metre or of the full opening, and
    // hundredths of a second for the wait.
    std::function<void(BlockPageTest&)> edit;
    Json expected;         // the parameters written
    const char* valueKey;  // a value label that shows the new value
    // Null where the row has no text label to compare; the note of the trajectory editor is a
    // paragraph and no label, and is checked after the loop.
    const char* valueText;
  } cases[] = {
      {BlockType::moveJoint,
       [](BlockPageTest& t) { screen_test::choose(t.key<QComboBox>(QStringLiteral("blocks.joint.id")), QStringLiteral("3"), Qt::UserRole); },
       Json{{"jointId", 3}, {"position", 0.0}}, "blocks.joint.target.value", "0.000"},
      {BlockType::moveJoint, [](BlockPageTest& t) { t.key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(500); },
       Json{{"jointId", 1}, {"position", 0.5}}, "blocks.joint.target.value", "0.500"},
      {BlockType::moveToPose, [](BlockPageTest& t) { t.key<QSlider>(QStringLiteral("blocks.pose.x"))->setValue(180); },
       Json{{"x", 0.18}, {"y", 0.0}, {"z", 0.2}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}, {"planMode", "joint"}},
       "blocks.pose.x.value", "0.180"},
      {BlockType::moveToPose, [](BlockPageTest& t) { click(t.key(QStringLiteral("blocks.pose.planning.cartesian"))); },
       Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.2}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}, {"planMode", "cartesian"}},
       "blocks.pose.z.value", "0.200"},
      {BlockType::gripper, [](BlockPageTest& t) { t.key<QSlider>(QStringLiteral("blocks.gripper.position"))->setValue(290); },
       Json{{"position", 0.29}}, "blocks.gripper.position.value", "28%"},
      {BlockType::wait, [](BlockPageTest& t) { t.key<QSlider>(QStringLiteral("blocks.wait.seconds"))->setValue(80); },
       Json{{"seconds", 0.8}}, "blocks.wait.seconds.value", "0.8s"},
      {BlockType::setSpeed,
       [](BlockPageTest& t) { screen_test::choose(t.key<QComboBox>(QStringLiteral("blocks.speed.mode")), QStringLiteral("sport"), Qt::UserRole); },
       Json{{"mode", "sport"}}, nullptr, nullptr},
      {BlockType::playTrajectory,
       [](BlockPageTest& t) { screen_test::choose(t.key<QComboBox>(QStringLiteral("blocks.trajectory.select")), QStringLiteral("1"), Qt::UserRole); },
       Json{{"trajectoryName", "pick"}, {"trajectoryIndex", 1}}, "blocks.trajectory.note", nullptr},
  };
  for (const Case& c : cases) {
    // The blocks pile up over the rows, and the one just added is the selected one, so the edit
    // always meets the editor of its own type and the last index is the block to check.
    add(c.type);
    const int index = static_cast<int>(blocks().size()) - 1;
    c.edit(*this);
    // Compares the whole object, so an edit must also leave the other parameters alone: moving the
    // x slider, for example, has to keep z at 0.2 and the joint plan mode.
    EXPECT_EQ(paramsAt(index), c.expected) << core::name(c.type).toStdString();
    if (c.valueText != nullptr) {
      EXPECT_EQ(key<QLabel>(QString::fromLatin1(c.valueKey))->text(), QString::fromUtf8(c.valueText)) << c.valueKey;
    }
    EXPECT_EQ(page->canvas()->itemAt(index)->description(), core::blockDescription(blocks()[static_cast<std::size_t>(index)]));
  }
  EXPECT_EQ(key<LumaverilParagraph>(QStringLiteral("blocks.trajectory.note"))->text(), QStringLiteral("运行时按保存的轨迹点依次回放。"));
  EXPECT_EQ(page->canvas()->itemAt(static_cast<int>(blocks().size()) - 1)->description(), QStringLiteral("播放: pick"));
}

// Refused values must leave the stored parameters as they are and also bring the editor back to
// them, so that the screen does not show a value the block does not have.
TEST_F(BlockPageWithoutArmTest, ARefusedEditLeavesTheBlockAndItsEditor) {
  std::vector<QString> reported;
  // The replacement handler collects the contexts of the reported errors, which lets the test
  // count the refusals. It writes into a local vector, so the previous handler is put back at the
  // end.
  const platform::UncaughtErrorHandler previous =
      platform::setUncaughtErrorHandler([&](const QString& context, std::exception_ptr) { reported.push_back(context); });
  openPage();
  add(BlockType::moveJoint);
  // Thousandths of a radian again: 2000 is 2.0 rad, which joint 1 accepts.
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(2000);
  ASSERT_EQ(paramsAt(0)["position"], 2.0);
  // J5 takes ±90°: 2.0 rad stays on J1.
  auto* joint = key<QComboBox>(QStringLiteral("blocks.joint.id"));
  screen_test::choose(joint, QStringLiteral("5"), Qt::UserRole);
  // 90 degrees are about 1.571 rad, less than the stored 2.0, so the change of joint is refused as
  // a whole; neither the joint nor the position is adapted to fit.
  EXPECT_EQ(paramsAt(0), (Json{{"jointId", 1}, {"position", 2.0}}));
  EXPECT_EQ(joint->currentText(), QStringLiteral("J1"));
  // Beyond J2's ±125° on the slider: the slider and its value go back to the stored angle.
  screen_test::choose(joint, QStringLiteral("2"), Qt::UserRole);
  // Joint 2 goes to 125 degrees, about 2.182 rad, so it can take over the 2.0 rad. The 3.0 rad set
  // next is beyond that.
  ASSERT_EQ(paramsAt(0)["jointId"], 2);
  auto* target = key<QSlider>(QStringLiteral("blocks.joint.target"));
  target->setValue(3000);
  EXPECT_EQ(paramsAt(0)["position"], 2.0);
  EXPECT_EQ(target->value(), 2000);
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.joint.target.value"))->text(), QStringLiteral("2.000"));
  // One report for joint 5 and one for the 3.0 rad; the change to joint 2 was accepted and adds
  // none.
  EXPECT_EQ(reported.size(), 2u);
  platform::setUncaughtErrorHandler(previous);
}

// ---- Recording from the arm ---------------------------------------------------------------------------

TEST_F(BlockPageTest, RecordsJointsAndThePoseOfTheArm) {
  openPage();
  add(BlockType::moveJoint);
  // Read before the click, from the same provider the page's live values come from. The comparison
  // allows a thousandth, since state frames keep coming in between.
  const core::JointStates states = container().read(core::activeJointStatesProvider);
  click(key(QStringLiteral("blocks.joint.record-all")));
  EXPECT_EQ(notices().last(), QStringLiteral("已记录所有关节当前角度"));
  // The recorded joints are stored under their numbers as strings, from 1 to 6.
  const Json all = paramsAt(0)["allJoints"];
  ASSERT_EQ(all.size(), 6u);
  for (int joint = 1; joint <= 6; ++joint) {
    EXPECT_NEAR(all[std::to_string(joint)].get<double>(), states.at(joint).position, 1e-3) << joint;
  }
  EXPECT_TRUE(key(QStringLiteral("blocks.joint.linked"))->isVisible());
  EXPECT_EQ(key<LumaverilParagraph>(QStringLiteral("blocks.joint.linked"))->text(),
            QStringLiteral("将同步发送 6 轴目标；修改单轴参数后切回单轴模式。"));
  EXPECT_EQ(page->canvas()->itemAt(0)->description(), QStringLiteral("联动姿态: 6 关节"));
  EXPECT_NE(key<QLabel>(QStringLiteral("blocks.joint.live.1"))->text(), QStringLiteral("-- rad"));

  // One joint: the block moves one joint again.
  screen_test::choose(key<QComboBox>(QStringLiteral("blocks.joint.id")), QStringLiteral("1"), Qt::UserRole);
  click(key(QStringLiteral("blocks.joint.record")));
  EXPECT_EQ(notices().last(), QStringLiteral("已记录J1 当前角度"));
  // The block either moves the linked joints or a single one. Recording a single joint has to drop
  // allJoints, because a block that has it is described as a linked pose.
  EXPECT_FALSE(paramsAt(0).contains("allJoints"));
  EXPECT_NEAR(paramsAt(0)["position"].get<double>(), states.at(1).position, 1e-3);
  EXPECT_FALSE(key(QStringLiteral("blocks.joint.linked"))->isVisible());

  // The pose, with the cartesian plan mode kept.
  add(BlockType::moveToPose);
  click(key(QStringLiteral("blocks.pose.planning.cartesian")));
  const std::optional<core::Pose> pose = container().read(core::activeEndEffectorPoseProvider);
  ASSERT_TRUE(pose.has_value());
  click(key(QStringLiteral("blocks.pose.record")));
  EXPECT_EQ(notices().last(), QStringLiteral("已记录当前位姿"));
  const Json params = paramsAt(1);
  EXPECT_EQ(params["planMode"], "cartesian");
  EXPECT_NEAR(params["x"].get<double>(), pose->x, 1e-3);
  EXPECT_NEAR(params["z"].get<double>(), pose->z, 1e-3);
  // The recorded rotation has to be a unit quaternion. Its tolerance is far tighter than that of
  // the position because this is a property of the stored numbers themselves and does not depend
  // on how far the arm has moved.
  const double norm = std::sqrt(std::pow(params["qw"].get<double>(), 2) + std::pow(params["qx"].get<double>(), 2) +
                                std::pow(params["qy"].get<double>(), 2) + std::pow(params["qz"].get<double>(), 2));
  EXPECT_NEAR(norm, 1.0, 1e-9);
  EXPECT_NE(key<QLabel>(QStringLiteral("blocks.pose.live.x"))->text(), QStringLiteral("-- m"));

  // A block of the wrong type refuses each recording and stays as it was.
  add(BlockType::wait);
  const Json waitParams = paramsAt(2);
  // The recording methods are called on the state directly while a wait block is selected. They
  // have to check the type themselves and not rely on the panel showing the right editor.
  state()._recordAllJoints();
  EXPECT_EQ(notices().last(), QStringLiteral("请先选择一个关节移动积木"));
  state()._recordJointAngle(3);
  EXPECT_EQ(notices().last(), QStringLiteral("请先选择一个关节移动积木"));
  state()._recordCurrentPose();
  EXPECT_EQ(notices().last(), QStringLiteral("请先选择一个位姿移动积木"));
  EXPECT_EQ(paramsAt(2), waitParams);
}

// A recording with one joint out of range is refused whole: no joint is stored and the block keeps
// the parameters it had.
TEST_F(BlockPageTest, AJointBeyondItsLimitIsNotRecorded) {
  openPage();
  add(BlockType::moveJoint);
  // The simulated arm never leaves its limits: with its frames held, the arm's last report says
  // that joint 2 stands at 2.5 rad (beyond ±125°).
  arms.sim->setFramesPaused(0, true);
  // Gives frames that were already on their way time to arrive, since a late one would overwrite
  // the position set below.
  spinFor(100ms);
  const auto byArm = container().read(core::jointStatesByArmIdProvider);
  ASSERT_NE(byArm.find(arms.armId(0)), nullptr);
  // Works on a copy and hands the container a changed copy of the map, so the listeners see a new
  // value. The positions are indexed by joint number, so 2 is joint 2.
  core::JointStates states = *byArm.find(arms.armId(0));
  states[2].position = 2.5;
  container().notifier(core::jointStatesByArmIdProvider).set(byArm.with(arms.armId(0), states));
  const Json before = paramsAt(0);
  click(key(QStringLiteral("blocks.joint.record-all")));
  const QString notice = notices().last();
  EXPECT_TRUE(notice.startsWith(QStringLiteral("当前关节姿态无效："))) << notice.toStdString();
  // The limit of 125 degrees in radians, which the notice has to name so that the user can see
  // which bound was passed.
  EXPECT_TRUE(notice.contains(QStringLiteral("2.181661564992912"))) << notice.toStdString();
  EXPECT_EQ(paramsAt(0), before);
  arms.sim->setFramesPaused(0, false);
}

// With a joint block selected the two joint recordings have the right type, so their notices are
// about the missing arm. The pose recording meets the wrong type as well and still reports the
// missing pose, which shows that the pose is looked up before the type is checked.
TEST_F(BlockPageWithoutArmTest, RecordingWithoutAnArmSaysWhatIsMissing) {
  openPage();
  add(BlockType::moveJoint);
  state()._recordAllJoints();
  EXPECT_EQ(notices().last(), QStringLiteral("无法获取当前关节角度"));
  state()._recordJointAngle(3);
  EXPECT_EQ(notices().last(), QStringLiteral("无法获取关节3 当前角度"));
  state()._recordCurrentPose();
  EXPECT_EQ(notices().last(), QStringLiteral("无法获取当前位姿"));
  EXPECT_EQ(paramsAt(0), Block::getDefaultParams(BlockType::moveJoint));
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.joint.live.1"))->text(), QStringLiteral("-- rad"));
}

// ---- Zero gravity ---------------------------------------------------------------------------------------

TEST_F(BlockPageTest, ZeroGravityOnAndOff) {
  openPage();
  // The same button is used through the whole test, as the page updates it in place when the mode
  // changes.
  auto* gravity = key<QAbstractButton>(QStringLiteral("blocks.gravity"));
  // Two quick presses while the start is unanswered send one start.
  arms.sim->delayReplies("start_gravity_compensation", 300ms);
  click(gravity);
  click(gravity);
  EXPECT_FALSE(gravity->isChecked());  // starting: still off
  ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode(); })) << shown();
  // Leaves time for a second start to be answered, had the second press sent one; the count right
  // after the first answer would prove nothing.
  spinFor(100ms);
  EXPECT_EQ(replies[0]["start_gravity_compensation"], 1);
  EXPECT_TRUE(gravity->isChecked());
  EXPECT_EQ(gravity->toolTip(), QStringLiteral("切换到普通模式"));
  EXPECT_EQ(notices().last(), QStringLiteral("已进入零重力模式"));
  // Owners are numbered per session, and the ignored second press must not have used up a number.
  EXPECT_EQ(state().gravitySession()->ownerId(), gravityOwner(1));

  click(gravity);
  ASSERT_TRUE(waitUntil([&] { return !state().zeroGravityMode() && noticed(QStringLiteral("已切换到普通模式")); })) << shown();
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
  // Going back to normal takes two requests, a cancel that ends the guidance and a hold that keeps
  // the arm where it is.
  EXPECT_EQ(replies[0]["enable_hold"], 1);
  EXPECT_EQ(state().gravitySession(), nullptr);
  // An owner's generation is 0 while the owner is in use and goes to 1 when the coordinator lets
  // it go. The tests use this to see that nothing is left reserved for a session or run that has
  // ended.
  EXPECT_EQ(coordinator()->_ownerGeneration(gravityOwner(1)), 1);
  EXPECT_FALSE(gravity->isChecked());
}

// The cancel has already ended zero gravity when the hold is refused. The call reports failure and
// the notice gives the reason, but the switch has to show that the mode is off.
TEST_F(BlockPageTest, AFailedHoldAfterAGoodCancelTurnsTheSwitchOff) {
  openPage();
  click(key(QStringLiteral("blocks.gravity")));
  ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode(); }));
  arms.sim->rejectRequests("enable_hold", "motion_limit_out_of_range");
  // Called directly and not through the button, because the test needs the returned result.
  const bool normal = runTask(state()._setNormalMode());
  EXPECT_FALSE(normal);
  EXPECT_FALSE(state().zeroGravityMode());
  EXPECT_FALSE(key<QAbstractButton>(QStringLiteral("blocks.gravity"))->isChecked());
  EXPECT_EQ(notices().last(), core::describeArmCommandError(QStringLiteral("motion_limit_out_of_range")));
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
}

// The page must not keep guiding an arm it no longer shows. The old arm is cancelled and held
// through its own coordinator, and the newly active one gets no command.
TEST_F(BlockPageTwoArmsTest, AnotherActiveArmEndsZeroGravityOnTheOldArm) {
  openPage();
  arms.sim->guideByHand(0, {{0.3, -0.4, 0.8, 0.0, -0.4, 0.0}, {0.0, -0.4, 0.8, 0.0, -0.4, 0.0}}, 0.4, true);
  click(key(QStringLiteral("blocks.gravity")));
  ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode(); }));
  // Keeps the left arm's coordinator alive and reachable after the page has changed to the other
  // one.
  const auto left = state().coordinator();
  const std::size_t before = state().notices().size();
  core::setActiveArmSlot(container(), core::ArmSlot::right);
  // Checked without a wait: the page gives up its session as soon as the active slot changes,
  // while the requests to the old arm finish later and are waited for below.
  EXPECT_FALSE(state().zeroGravityMode());
  EXPECT_FALSE(key<QAbstractButton>(QStringLiteral("blocks.gravity"))->isChecked());
  EXPECT_NE(state().coordinator(), left);
  ASSERT_TRUE(waitUntil([&] { return left->_ownerGeneration(gravityOwner(1)) == 1; }));
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
  EXPECT_EQ(replies[0]["enable_hold"], 1);  // the old arm holds where the hand left it
  EXPECT_FALSE(arms.sim->handGuiding(0));
  EXPECT_EQ(replies[1]["enable_hold"], 0);
  // The user chose the other arm, so ending the mode on the old one is expected to add no notice.
  EXPECT_EQ(state().notices().size(), before);
}

// ---- Run and stop -----------------------------------------------------------------------------------------

TEST_F(BlockPageTest, RunsTheProgramHighlightingEachBlock) {
  openPage();
  click(key(QStringLiteral("blocks.run")));  // nothing to run
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("preflight.dialog")) != nullptr; }));
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("当前程序里还没有积木块。")));
  click(inDialog(QStringLiteral("preflight.ok")));
  // The dialog has to be gone before the test goes on, or later clicks and lookups could still
  // meet it.
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));

  add(BlockType::wait);
  // 20 is a wait of 0.2 s, and the 100 set for the joint below is 0.1 rad, so the run is short.
  key<QSlider>(QStringLiteral("blocks.wait.seconds"))->setValue(20);
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(100);
  add(BlockType::setSpeed);
  selectItem(0);
  // Collects the indexes in the order they light up. The signal also comes for other changes, so
  // repeats of the same index are skipped, and an index counts only if its card really shows the
  // executing look.
  std::vector<int> highlighted;
  QObject::connect(&state(), &core::_BlockProgrammingScreenState::changed, page, [&] {
    const std::optional<int> selected = state().selectedIndex();
    if (!state().isRunning() || !selected || (!highlighted.empty() && highlighted.back() == *selected)) return;
    if (core::_BlockItem* item = page->canvas()->itemAt(*selected); item != nullptr && item->look().isExecuting) {
      highlighted.push_back(*selected);
    }
  });
  click(key(QStringLiteral("blocks.run")));
  ASSERT_TRUE(waitUntil([&] { return state().isRunning(); })) << shown();
  EXPECT_TRUE(key(QStringLiteral("blocks.stop"))->isVisible());
  EXPECT_TRUE(key(QStringLiteral("blocks.running"))->isVisible());
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序执行完成")); }, 20s)) << shown();
  // Also shows that no block was skipped or run twice, since a return to an earlier index would be
  // appended again.
  EXPECT_EQ(highlighted, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(state().isRunning());
  EXPECT_TRUE(key(QStringLiteral("blocks.run"))->isVisible());
  EXPECT_FALSE(key(QStringLiteral("blocks.running"))->isVisible());
  // A run that ends by itself leaves the last block selected, whereas a stopped one clears the
  // selection.
  EXPECT_EQ(state().selectedIndex(), std::optional<int>(2));
  // Of the three blocks only the joint move sends a motion; the wait and the speed mode must not.
  EXPECT_EQ(replies[0]["move_once"], 1);
  EXPECT_NEAR(arms.sim->arm(0).jointPositions()[0], 0.1, 1e-2);
  // The executor stays after the run, so its owner can still be read. The number is counted per
  // run and starts at 1.
  EXPECT_EQ(state().executor()->ownerId(), state().ownerTag() + QStringLiteral(":run:1"));
}

// The move has to be still under way at both presses of the stop button, hence the far target of
// 3.0 rad in the speed mode safe.
TEST_F(BlockPageTest, StopConfirmedAndNotConfirmed) {
  openPage();
  container().notifier(core::speedModeProvider).set(QStringLiteral("safe"));
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(3000);
  click(key(QStringLiteral("blocks.run")));
  const QString run1 = state().ownerTag() + QStringLiteral(":run:1");
  // Waits for the operation itself and not just for the running flag, because a stop sent before
  // the arm has accepted the move would have nothing to cancel.
  ASSERT_TRUE(waitUntil([&] { return coordinator()->hasActiveOperation(run1); })) << shown();
  // The controller refuses the cancel: the stop is not confirmed and the stop button stays.
  arms.sim->rejectRequests("cancel_operation", "operation_busy");
  click(key(QStringLiteral("blocks.stop")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("停止保持未得到设备确认")); })) << shown();
  EXPECT_TRUE(state().isRunning());
  EXPECT_TRUE(key(QStringLiteral("blocks.stop"))->isVisible());
  // The steps have ended, the arm may still move: the header says so instead of "运行中".
  EXPECT_TRUE(key(QStringLiteral("blocks.steps-ended"))->isVisible());
  EXPECT_FALSE(key(QStringLiteral("blocks.running"))->isVisible());
  // After the refused cancel the run still owns its operation, which is what lets the next press
  // try the same stop again.
  EXPECT_EQ(coordinator()->_ownerGeneration(run1), 0);
  // The next press is confirmed.
  click(key(QStringLiteral("blocks.stop")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已停止并保持当前位置")); })) << shown();
  EXPECT_FALSE(key(QStringLiteral("blocks.steps-ended"))->isVisible());
  EXPECT_FALSE(state().isRunning());
  // Unlike a finished run, a stopped one leaves no block selected.
  EXPECT_EQ(state().selectedIndex(), std::nullopt);
  EXPECT_EQ(coordinator()->_ownerGeneration(run1), 1);
  EXPECT_FALSE(noticed(QStringLiteral("程序执行完成")));
  const QStringList all = notices();
  // A stop asked for by the user is not a failure, so no notice may begin with the text for
  // execution errors.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const QString& n) { return n.startsWith(QStringLiteral("执行错误")); }), 0);
}

// A move that outlives its wait and whose stop the arm refuses: the run's steps have ended and the
// arm may still move, which the header says instead of "运行中"; the stop button stays for what is
// still to be stopped, and once the arm takes that stop, the header clears.
TEST_F(BlockPageTest, ARunWhoseStopIsNotConfirmedSaysItsStepsEndedAndKeepsTheStopButton) {
  // Shortens the time a move may take to 100 ms and restores it at the end of the test.
  const platform::ScopedDurationOverride moveTimeout{core::kProgramMoveTimeout, 100ms};
  openPage();
  container().notifier(core::speedModeProvider).set(QStringLiteral("safe"));
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(100);
  // Slowed down by 100, the move of 0.1 rad cannot finish within the shortened timeout. The run
  // then tries to cancel it, and the rejection below turns that into an unconfirmed stop.
  arms.sim->setMotionSlowdown(0, 100);
  arms.sim->rejectRequests("cancel_operation", "operation_busy");
  click(key(QStringLiteral("blocks.run")));
  ASSERT_TRUE(waitUntil([&] { return state().isRunning() && key(QStringLiteral("blocks.running"))->isVisible(); }))
      << shown();
  const QString unconfirmed = QStringLiteral("执行错误: ") +
                              core::describeArmCommandError(QStringLiteral("motion_completion_timeout_stop_unconfirmed"));
  ASSERT_TRUE(waitUntil([&] { return noticed(unconfirmed); }, 20s)) << shown();
  // The run still counts as running although its steps are over; this keeps the stop button on
  // screen and a new run from starting while the arm may move.
  EXPECT_TRUE(state().isRunning());
  EXPECT_TRUE(state().stepsEnded());
  EXPECT_TRUE(key(QStringLiteral("blocks.stop"))->isVisible());
  EXPECT_FALSE(key(QStringLiteral("blocks.running"))->isVisible());
  ASSERT_TRUE(key(QStringLiteral("blocks.steps-ended"))->isVisible());
  EXPECT_EQ(key<QLabel>(QStringLiteral("blocks.steps-ended"))->text(), QStringLiteral("步骤已结束，机械臂可能仍在运动"));

  // Back to normal speed before the second stop, which this time meets no rejection.
  arms.sim->setMotionSlowdown(0, 1);
  click(key(QStringLiteral("blocks.stop")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已停止并保持当前位置")); }, 20s)) << shown();
  EXPECT_FALSE(state().stepsEnded());
  EXPECT_FALSE(key(QStringLiteral("blocks.steps-ended"))->isVisible());
  EXPECT_TRUE(key(QStringLiteral("blocks.run"))->isVisible());
}

// Unlike zero gravity, a move that the old arm has accepted has an end of its own. The page drops
// the run and its owner but sends no cancel, and the arm completes the move to 0.6 rad.
TEST_F(BlockPageTwoArmsTest, AnotherActiveArmDuringARunStopsItWithoutCancellingTheMove) {
  openPage();
  container().notifier(core::speedModeProvider).set(QStringLiteral("safe"));
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(600);
  const auto left = state().coordinator();
  click(key(QStringLiteral("blocks.run")));
  const QString run1 = state().ownerTag() + QStringLiteral(":run:1");
  ASSERT_TRUE(waitUntil([&] { return left->hasActiveOperation(run1); })) << shown();
  core::setActiveArmSlot(container(), core::ArmSlot::right);
  // The page is ready for the new arm at once, without waiting for the old one: no run, no
  // executor, and the run button is shown again.
  EXPECT_FALSE(state().isRunning());
  EXPECT_TRUE(key(QStringLiteral("blocks.run"))->isVisible());
  EXPECT_EQ(state().executor(), nullptr);
  // The owner is let go even though its move continues, so nothing stays reserved on the old arm's
  // coordinator.
  ASSERT_TRUE(waitUntil([&] { return left->_ownerGeneration(run1) == 1; }));
  EXPECT_EQ(replies[0]["cancel_operation"], 0);  // the accepted move goes on to its end
  EXPECT_TRUE(waitUntil([&] { return std::abs(arms.sim->arm(0).jointPositions()[0] - 0.6) < 1e-2; }, 20s));
  EXPECT_FALSE(noticed(QStringLiteral("程序执行完成")));
}

// The arm's link goes wherever a run may be: in a move, in a wait, between two blocks, in a
// gripper step. The run ends saying once, on screen and in the log, that the link went and the
// arm may still be moving; a run that a restart of the controller's runtime ends says that. Once
// the link is back on the same runtime, the move the run left in force is stopped, which the
// page and the log say; a run that held nothing on the arm says nothing more.
TEST_F(BlockPageTest, ARunThatTheLostLinkOrARestartEndsSaysSoWhereverItWas) {
  // Long enough to close the link while the run waits for its next block.
  platform::ScopedDurationOverride nextBlock{core::kProgramNextBlockDelay, 30s};
  // Derives the id from the target, for example m0.6, so the two moves in one program get
  // different ids as a program file requires.
  const auto move = [](double position) {
    return Block(QStringLiteral("m") + QString::number(position), BlockType::moveJoint,
                 Json{{"jointId", 1}, {"position", position}});
  };
  // One place in a run where it is interrupted. A row either cuts by itself once the run has got
  // there or sets up the simulator beforehand to do it when a certain request arrives; the two
  // flags say which outcome to expect.
  struct Row {
    const char* name;
    std::vector<Block> blocks;
    // Closes the link at its place in the run (`run` is the run's owner), once it runs.
    std::function<void(const QString& run)> cut;
    // Or makes the controller close it when the run's request arrives.
    std::function<void()> cutOnRequest = {};
    bool restart = false;  // the runtime restarts instead, the link stays
    bool stopsOnReturn = false;  // a move left in force is stopped once the link is back
  };
  const Row rows[] = {
      {"in a move",
       {move(0.6)},
       [&](const QString& run) {
         // The move must be accepted first, as this row also expects a move left in force that is
         // stopped after the return.
         ASSERT_TRUE(waitUntil([&] { return coordinator()->hasActiveOperation(run); })) << shown();
         arms.sim->closeBridgeConnections(0);
       },
       {}, false, true},
      {"in a wait",
       {Block(QStringLiteral("w"), BlockType::wait, Json{{"seconds", 30.0}})},
       [&](const QString&) {
         ASSERT_TRUE(waitUntil([&] { return state().isRunning(); })) << shown();
         arms.sim->closeBridgeConnections(0);
       }},
      {"between two blocks",
       {move(-0.2), move(0.0)},
       [&](const QString& run) {
         // Recognises the pause between blocks: joint 1 has reached -0.2, the run goes on and no
         // operation is active. The delay of 30 s keeps the run there long enough, so the second
         // move is not sent.
         ASSERT_TRUE(waitUntil([&] {
           return std::abs(arms.sim->arm(0).jointPositions()[0] + 0.2) < 1e-3 && state().isRunning() &&
                  !coordinator()->hasActiveOperation(run);
         }, 20s)) << shown();
         arms.sim->closeBridgeConnections(0);
       }},
      {"in a gripper step",
       {Block(QStringLiteral("g"), BlockType::gripper, Json{{"position", 0.2}})},
       [](const QString&) {}, [&] { arms.sim->closeOnRequest("set_gripper", 1, 0); }},
      {"a runtime restart in a move",
       {move(0.3)},
       [&](const QString& run) {
         // The same place as in the first row, but here the runtime restarts while the link stays,
         // which has a message of its own and leaves no move to stop afterwards.
         ASSERT_TRUE(waitUntil([&] { return coordinator()->hasActiveOperation(run); })) << shown();
         arms.sim->restartRuntime(0);
       },
       {}, true},
      // (The new runtime refuses the move's poll before its first state frame.)
      {"a runtime restart answering a move's poll",
       {move(0.0)},
       [](const QString&) {},
       [&] { arms.sim->restartOnRequest("get_operation", arm_sim::PendingOnRestart::Refuse, 1, 0); }, true},
  };
  const QString linkLost = QStringLiteral("执行错误: 与机械臂的连接已断开，程序已停止；机械臂可能仍在运动，请在现场确认。");
  const QString restarted = QStringLiteral("执行错误: 控制器运行时已重启，程序已停止。请确认机械臂状态后重新开始。");
  const QString stoppedOnReturn = QStringLiteral("连接已恢复，程序中断时仍在执行的动作已停止，设备已确认。");
  openPage();
  container().notifier(core::speedModeProvider).set(QStringLiteral("safe"));
  // One page serves all rows, so the run numbers and the count of accepted cancels keep growing
  // from row to row and are tracked here.
  int run = 0;
  int cancels = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString path = QDir(tempDir.path()).filePath(QStringLiteral("cut.arm"));
    // The program goes through a file because its blocks need exact ids and values; the same file
    // is written anew for each row.
    writeBytes(path, QByteArray::fromStdString(core::Program(QStringLiteral("cut"), QStringLiteral("断开"),
                                                             QStringLiteral("operator"), std::nullopt, row.blocks)
                                                   .serializeUtf8()));
    openDialog->answer(path);
    // Each row loads a program of the same name, so only notices after this mark may count as the
    // answer to this click.
    const qsizetype loaded = notices().size();
    click(key(QStringLiteral("blocks.open")));
    ASSERT_TRUE(waitUntil([&] { return notices().mid(loaded).contains(QStringLiteral("程序已加载: 断开")); })) << shown();
    const qsizetype before = notices().size();
    const std::size_t logged = container().read(core::appLogServiceProvider)->entries().size();
    // Has to be set up before the run starts, since the request it waits for may be sent right
    // after the click.
    if (row.cutOnRequest) row.cutOnRequest();
    click(key(QStringLiteral("blocks.run")));
    const QString owner = state().ownerTag() + QStringLiteral(":run:") + QString::number(++run);
    row.cut(owner);
    // The start notice is the first one after the mark, so the wait needs a second one and the end
    // of the run.
    ASSERT_TRUE(waitUntil([&] { return !state().isRunning() && notices().size() > before + 1; }, 20s)) << shown();
    const QString said = row.restart ? restarted : linkLost;
    const QStringList after = notices().mid(before);
    // Compares the full list: the start, then one message about the end. A second error, say from
    // the failed step as well as from the lost link, would show up here.
    EXPECT_EQ(after.join(u'|').toStdString(), (QStringLiteral("开始执行程序|") + said).toStdString());
    // Other services may log the same event, so only the entries of the blocks category are
    // compared, and just one is expected.
    std::vector<QString> errors;
    const std::vector<core::AppLogEntry> entries = container().read(core::appLogServiceProvider)->entries();
    for (std::size_t i = logged; i < entries.size(); ++i) {
      if (entries[i].category == QLatin1String("blocks")) errors.push_back(entries[i].message);
    }
    EXPECT_EQ(errors, std::vector<QString>{said});

    // The link (or the runtime) is back: the arm connected again, as the shell brings it back.
    const qsizetype returned = notices().size();
    const std::size_t loggedBeforeReturn = container().read(core::appLogServiceProvider)->entries().size();
    runTask(arms.connectArm(container(), 0));
    core::setActiveArmSlot(container(), core::ArmSlot::left);
    // The new connection brings a new coordinator. The page has to have taken it over before the
    // next row runs, and the arm has to be ready for commands.
    ASSERT_TRUE(waitUntil([&] { return armReady() && state().coordinator() == coordinator(); })) << shown();
    if (row.stopsOnReturn) {
      ASSERT_TRUE(waitUntil([&] { return noticed(stoppedOnReturn); }, 20s)) << shown();
      // A row without a move left in force must not cancel anything, or the running count would be
      // off at the next row that does.
      EXPECT_EQ(replies[0]["cancel_operation"], ++cancels);
      // The target was 0.6 rad; staying more than 0.05 short of it shows that the cancel really
      // stopped the arm and did not just come after the end.
      EXPECT_LT(arms.sim->arm(0).jointPositions()[0], 0.6 - 0.05) << "the move ran to its end";
    }
    // The arm has to be at rest before the next row starts, and notices or log entries that come
    // late have had time to appear before the lists are compared.
    ASSERT_TRUE(waitUntil([&] { return arms.sim->arm(0).stopState() == "CONFIRMED"; }, 20s));
    EXPECT_EQ(notices().mid(returned), row.stopsOnReturn ? QStringList{stoppedOnReturn} : QStringList{}) << shown();
    std::vector<QString> afterReturn;
    const std::vector<core::AppLogEntry> later = container().read(core::appLogServiceProvider)->entries();
    for (std::size_t i = loggedBeforeReturn; i < later.size(); ++i) {
      if (later[i].category == QLatin1String("blocks")) afterReturn.push_back(later[i].message);
    }
    EXPECT_EQ(afterReturn, row.stopsOnReturn ? std::vector<QString>{stoppedOnReturn} : std::vector<QString>{});
  }
}

// A program made on the page by its keys runs on the arm, is saved, opened again after the arm
// was moved elsewhere, and runs to the same joint positions at every step and at its end.
TEST_F(BlockPageTest, AProgramBuiltByHandRunsTheSameAfterSavingAndOpeningIt) {
  openPage();
  const auto joints = [&] {
    // Copies the simulator's positions into plain vectors, which can be stored and compared step
    // by step.
    const auto q = arms.sim->arm(0).jointPositions();
    return std::vector<double>(q.data(), q.data() + q.size());
  };
  const std::vector<double> start = joints();
  // Starting with a move to the recorded joints makes the program independent of where the arm
  // stands, so the second run can begin elsewhere and still go through the same positions.
  add(BlockType::moveJoint);
  click(key(QStringLiteral("blocks.joint.record-all")));  // every joint where the arm stands
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(300);
  add(BlockType::moveJoint);
  screen_test::choose(key<QComboBox>(QStringLiteral("blocks.joint.id")), QStringLiteral("3"), Qt::UserRole);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(400);
  add(BlockType::gripper);
  key<QSlider>(QStringLiteral("blocks.gripper.position"))->setValue(200);
  add(BlockType::wait);
  key<QSlider>(QStringLiteral("blocks.wait.seconds"))->setValue(10);
  add(BlockType::moveToPose);
  click(key(QStringLiteral("blocks.pose.record")));  // the tool's pose at the start
  ASSERT_EQ(blocks().size(), 6u);
  // Guards the premise that the joint choice went into the third block, as the later checks read
  // joint 3 from the sample after it.
  ASSERT_EQ(paramsAt(2)["jointId"], 3) << shown();

  // Runs the page's program; the joints as each block starts (the end of the one before) and at the end.
  const auto run = [&]() -> std::vector<std::vector<double>> {
    std::vector<std::vector<double>> at;
    // The completion message appears once per run, so the wait compares its count with the one
    // before and cannot be satisfied by an earlier run.
    const auto finishedBefore = notices().count(QStringLiteral("程序执行完成"));
    const QMetaObject::Connection watch = QObject::connect(&state(), &core::_BlockProgrammingScreenState::changed, page, [&] {
      // The next sample is taken when the selected index equals the number of samples so far. Each
      // block is thus recorded once, when it begins, however often the signal comes while it runs.
      const std::optional<int> selected = state().selectedIndex();
      if (state().isRunning() && selected && *selected == static_cast<int>(at.size())) at.push_back(joints());
    });
    click(key(QStringLiteral("blocks.run")));
    const bool done = waitUntil([&] { return notices().count(QStringLiteral("程序执行完成")) > finishedBefore; }, 60s);
    QObject::disconnect(watch);
    EXPECT_TRUE(done) << shown();
    at.push_back(joints());
    return at;
  };
  const std::vector<std::vector<double>> first = run();
  // Six blocks give six samples at their starts and one at the end. Sample n is taken at the start
  // of block n and so shows where block n - 1 left the arm: the move of joint 1 to 0.3 is read
  // from sample 2, that of joint 3 to 0.4 from sample 3.
  ASSERT_EQ(first.size(), 7u) << shown();
  EXPECT_NEAR(first[2][0], 0.3, 2e-2);
  EXPECT_NEAR(first[3][2], 0.4, 2e-2);
  // The last block goes to the tool pose recorded at the start, so the joints should be back
  // there, within 0.02 rad.
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(first[6][j], start[j], 2e-2) << "J" << j + 1 << " back at the start";

  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("hand.arm"));
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已保存: 新程序")); })) << shown();
  // A copy, because the page's program is replaced twice before the comparison.
  const core::Program saved = state().program();

  // Another program moves the arm elsewhere.
  click(key(QStringLiteral("blocks.new")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.new.confirm")));
  add(BlockType::moveJoint);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(-400);
  add(BlockType::moveJoint);
  screen_test::choose(key<QComboBox>(QStringLiteral("blocks.joint.id")), QStringLiteral("2"), Qt::UserRole);
  key<QSlider>(QStringLiteral("blocks.joint.target"))->setValue(-100);
  ASSERT_EQ(run().size(), 3u);
  // Checks the premise that the arm is really elsewhere, about 0.4 rad off on joint 1, before the
  // saved program is run again.
  ASSERT_GT(std::abs(joints()[0] - start[0]), 0.3);

  openDialog->answer(path);
  click(key(QStringLiteral("blocks.open")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已加载: 新程序")); })) << shown();
  EXPECT_EQ(state().program().blocks(), saved.blocks());
  const std::vector<std::vector<double>> again = run();
  ASSERT_EQ(again.size(), first.size()) << shown();
  EXPECT_GT(std::abs(again[0][0] - first[0][0]), 0.3);  // it started elsewhere
  // Step 0 is left out because it shows the different starting point. From step 1 on the first
  // block has brought the joints to the recorded positions, and the two runs must agree.
  for (std::size_t step = 1; step < first.size(); ++step) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(again[step][j], first[step][j], 2e-2) << "step " << step << " J" << j + 1;
  }
}

// The program has a block, so the dialog can only be about the arm. The refused start must leave
// no executor and no starting flag behind, or the run button could not be used again.
TEST_F(BlockPageWithoutArmTest, RunWithoutAnArmShowsTheBlocker) {
  openPage();
  add(BlockType::wait);
  click(key(QStringLiteral("blocks.run")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("preflight.dialog")) != nullptr; }));
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("当前还没有连接机械臂，无法执行程序。")));
  EXPECT_NE(inDialog(QStringLiteral("preflight.action")), nullptr);
  EXPECT_FALSE(state().isStarting());
  EXPECT_EQ(state().executor(), nullptr);
}

// ---- Exit ------------------------------------------------------------------------------------------------------

TEST_F(BlockPageWithoutArmTest, ExitAnswersWithoutAnArm) {
  openPage();
  // Two quick presses, one dialog; a refused pop of the route stack asks as well.
  click(key(QStringLiteral("blocks.back")));
  click(key(QStringLiteral("blocks.back")));
  // The navigator's own way back has to be refused as well, since it would otherwise leave the
  // page without the question. It must not open a second dialog over the first.
  EXPECT_FALSE(navigator->maybePop());
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.cancel")) != nullptr; }));
  // Time for a second dialog to open, if one of the three requests had caused it.
  spinFor(50ms);
  EXPECT_EQ(openDialogs(), 1);
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("退出前是否切回普通模式？")));
  click(inDialog(QStringLiteral("blocks.exit.cancel")));
  ASSERT_TRUE(waitUntil([&] { return !state().isExiting(); }));
  EXPECT_EQ(navigator->depth(), 2);

  // Dismissed by the barrier: the page stays and may ask again.
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.cancel")) != nullptr; }));
  // The click at (3, 3) lands in the corner of the overlay, outside the dialog itself, and so
  // counts as a click on the barrier.
  auto* overlay = window->findChild<LumaverilDialogOverlay*>();
  QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
  ASSERT_TRUE(waitUntil([&] { return !state().isExiting(); }));

  // "切回普通模式" without an arm keeps the page, without a notice.
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.normal")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.exit.normal")));
  ASSERT_TRUE(waitUntil([&] { return !state().isExiting(); }));
  EXPECT_EQ(navigator->depth(), 2);
  EXPECT_TRUE(notices().isEmpty());

  // "直接退出" leaves.
  QPointer<BlockProgrammingScreen> shownPage(page);
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.direct")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.exit.direct")));
  // The QPointer turns null when the page is destroyed. The page member must not be used from here
  // on.
  ASSERT_TRUE(waitUntil([&] { return shownPage.isNull(); }));
  EXPECT_EQ(navigator->depth(), 1);
}

// Choosing normal mode on the way out has to finish the switch first: the page goes after the arm
// has accepted both the cancel and the hold, so the counts can be checked without a further wait.
TEST_F(BlockPageTest, ExitInZeroGravitySwitchesToNormalFirst) {
  openPage();
  click(key(QStringLiteral("blocks.gravity")));
  ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode(); }));
  // The coordinator and the owner tag are taken now because both are reached through the page or
  // needed after it is gone.
  const auto c = coordinator();
  const QString owner = state().ownerTag();
  QPointer<BlockProgrammingScreen> shownPage(page);
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.normal")) != nullptr; }));
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("当前为零重力模式，退出前是否切回普通模式？")));
  click(inDialog(QStringLiteral("blocks.exit.normal")));
  ASSERT_TRUE(waitUntil([&] { return shownPage.isNull(); }));
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
  EXPECT_EQ(replies[0]["enable_hold"], 1);
  EXPECT_EQ(c->_ownerGeneration(owner + QStringLiteral(":gravity:1")), 1);
  ASSERT_TRUE(waitUntil([&] { return c->_ownerGeneration(owner) >= 1; }));  // the page's own owner, at its end
}

// Mended: "直接退出" in zero gravity left the arm neither guided nor holding.
TEST_F(BlockPageTest, LeavingDirectlyInZeroGravityLeavesTheArmHolding) {
  openPage();
  arms.sim->guideByHand(0, {{0.3, -0.4, 0.8, 0.0, -0.4, 0.0}, {0.0, -0.4, 0.8, 0.0, -0.4, 0.0}}, 0.4, true);
  click(key(QStringLiteral("blocks.gravity")));
  // Waits until the simulated hand really moves the arm, so that the hold checked later has a
  // motion to end.
  ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode() && arms.sim->handGuiding(0); }));
  const auto c = coordinator();
  const QString owner = state().ownerTag();
  QPointer<BlockProgrammingScreen> shownPage(page);
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.direct")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.exit.direct")));
  ASSERT_TRUE(waitUntil([&] { return shownPage.isNull(); }));  // at once, without asking the arm
  // No hold has been accepted yet when the page is already gone. The release goes on by itself
  // after that, which the next wait follows to its end.
  EXPECT_EQ(replies[0]["enable_hold"], 0);
  ASSERT_TRUE(waitUntil([&] { return replies[0]["enable_hold"] == 1 && c->_ownerGeneration(owner) == 1; })) << "not held";
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
  EXPECT_FALSE(arms.sim->handGuiding(0));
  // Two owners have to be let go, the one of the session and the page's own.
  EXPECT_EQ(c->_ownerGeneration(owner + QStringLiteral(":gravity:1")), 1);
}

// The page goes while the arm has not yet answered the start: the release waits for the
// answer, cancels the operation it names, holds the arm and lets both owners go.
TEST_F(BlockPageTest, APageDestroyedWhileGravityStartsLeavesTheArmHolding) {
  openPage();
  const auto c = coordinator();
  const QString owner = state().ownerTag();
  // The delay of 400 ms leaves the start unanswered at the moment the window is deleted.
  arms.sim->delayReplies("start_gravity_compensation", 400ms);
  click(key(QStringLiteral("blocks.gravity")));
  // The session exists from the click on, before the arm has answered, so there is something to
  // release if the page goes in between.
  ASSERT_NE(state().gravitySession(), nullptr);
  delete window;
  // Keeps TearDown from deleting the window a second time.
  window = nullptr;
  ASSERT_TRUE(waitUntil([&] { return replies[0]["enable_hold"] == 1 && c->_ownerGeneration(owner) == 1; })) << "not held";
  EXPECT_EQ(replies[0]["start_gravity_compensation"], 1);
  EXPECT_EQ(replies[0]["cancel_operation"], 1);
  EXPECT_EQ(c->_ownerGeneration(owner + QStringLiteral(":gravity:1")), 1);
  EXPECT_FALSE(arms.sim->handGuiding(0));
}

// ---- Looks ---------------------------------------------------------------------------------------------

// Screenshots for review (artefact folder): an empty page, a program of every block type with
// one selected, a run in progress, zero gravity on and each dialog, in both themes, wide and
// narrow (run it under xvfb-run with QT_QPA_PLATFORM=xcb to see a real window).
TEST_F(BlockPageTest, ScreenshotsOfThePage) {
  openPage();
  // Waits a moment for the page to settle and paints the window into a file named after layout,
  // theme and view, such as blocks_wide_light_program.png.
  const auto shot = [&](const QString& name) {
    spinFor(150ms);
    const QString theme = LumaverilThemeMode::instance().brightness() == LumaverilBrightness::light ? QStringLiteral("light")
                                                                                                   : QStringLiteral("dark");
    const QString size = page->isWideLayout() ? QStringLiteral("wide") : QStringLiteral("narrow");
    EXPECT_TRUE(window->grab().save(testing_support::artefactDir().filePath(
        QStringLiteral("blocks_%1_%2_%3.png").arg(size, theme, name))));
  };
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    resize(QSize(1280, 860));
    shot(QStringLiteral("empty"));
    // The blocks are added in the first theme and kept for the second, so they are not added
    // twice.
    if (blocks().empty()) {
      for (const core::BlockPaletteGroup& group : core::blockPaletteGroups()) {
        for (BlockType type : group.types) add(type);
      }
    }
    // Four motion blocks, three for the tool and teaching and two for flow and parameters make
    // nine.
    ASSERT_EQ(blocks().size(), 9u);
    selectItem(1);
    shot(QStringLiteral("program"));
    // 820 is below the limit of 840, so the page shows its tabs and each panel is taken by itself.
    resize(QSize(820, 860));
    click(key(QStringLiteral("blocks.tab.sequence")));
    shot(QStringLiteral("program"));
    click(key(QStringLiteral("blocks.tab.properties")));
    shot(QStringLiteral("properties"));
    click(key(QStringLiteral("blocks.tab.palette")));
    shot(QStringLiteral("palette"));
    resize(QSize(1280, 860));
    click(key(QStringLiteral("blocks.gravity")));
    ASSERT_TRUE(waitUntil([&] { return state().zeroGravityMode(); }));
    shot(QStringLiteral("zero_gravity"));
    click(key(QStringLiteral("blocks.back")));
    // The nine blocks are in no file, so leaving first asks about the unsaved program. Only after
    // that is confirmed does the question about the mode follow, and its cancel keeps the page for
    // the remaining pictures.
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.unsaved-exit.confirm")) != nullptr; }));
    shot(QStringLiteral("unsaved_exit_dialog"));
    click(inDialog(QStringLiteral("blocks.unsaved-exit.confirm")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.cancel")) != nullptr; }));
    shot(QStringLiteral("exit_dialog"));
    click(inDialog(QStringLiteral("blocks.exit.cancel")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
    click(key(QStringLiteral("blocks.gravity")));
    ASSERT_TRUE(waitUntil([&] { return !state().zeroGravityMode(); }));
    click(key(QStringLiteral("blocks.new")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.cancel")) != nullptr; }));
    shot(QStringLiteral("new_dialog"));
    click(inDialog(QStringLiteral("blocks.new.cancel")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
    click(key(QStringLiteral("blocks.info")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.info.cancel")) != nullptr; }));
    shot(QStringLiteral("info_dialog"));
    click(inDialog(QStringLiteral("blocks.info.cancel")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  }
  // A run in progress: a long wait block, stopped after the shot.
  add(BlockType::wait);
  // 1000 hundredths are 10 s, long enough to take the picture while this block runs.
  key<QSlider>(QStringLiteral("blocks.wait.seconds"))->setValue(1000);
  // Removes everything but the block just added. Going from the back to the front keeps the
  // indexes still to come valid.
  for (int i = static_cast<int>(blocks().size()) - 2; i >= 0; --i) state()._deleteBlock(i);
  add(BlockType::gripper);
  click(key(QStringLiteral("blocks.run")));
  // The wait is at index 0, in front of the gripper added after it, so the picture shows the first
  // block executing and the second one waiting.
  ASSERT_TRUE(waitUntil([&] { return state().isRunning() && state().selectedIndex() == 0; })) << shown();
  shot(QStringLiteral("running"));
  click(key(QStringLiteral("blocks.stop")));
  ASSERT_TRUE(waitUntil([&] { return !state().isRunning(); }, 15s)) << shown();
  // The theme is one object for the whole process, so it is set back to light for the tests that
  // follow.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// The zero-gravity switch, off, shows its knob apart from its track in either theme: the knob's
// middle (left end) and the track's right end, where the knob sits when on, as the window paints
// them.
TEST_F(BlockPageWithoutArmTest, TheGravitySwitchShowsItsKnobInBothThemes) {
  openPage();
  auto* gravity = key<QAbstractButton>(QStringLiteral("blocks.gravity"));
  ASSERT_NE(gravity, nullptr);
  ASSERT_FALSE(gravity->isChecked());
  // The knob is round and as high as the switch, so its middle lies half the height from the left
  // end when off. The same distance from the right end gives the spot it takes when on, which is
  // bare track now.
  const int r = gravity->height() / 2;
  const QPoint knob = gravity->mapTo(window, QPoint(r, r));
  const QPoint track = gravity->mapTo(window, QPoint(gravity->width() - r, r));
  for (const auto& [brightness, name] : {std::pair{LumaverilBrightness::light, "light"},
                                         std::pair{LumaverilBrightness::dark, "dark"}}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    // The surfaces around it ease into the new theme: wait for the knob to stand out (about a
    // tenth of the grey scale between them).
    QColor knobColour;
    QColor trackColour;
    const bool apart = waitUntil([&] {
      // Grabs the window anew on each try and reads both points from the same picture, so the
      // colours compared belong to one moment of the transition.
      const QImage shown = window->grab().toImage();
      knobColour = shown.pixelColor(knob);
      trackColour = shown.pixelColor(track);
      // 24 of 255 grey levels, roughly 9 percent.
      return std::abs(qGray(knobColour.rgb()) - qGray(trackColour.rgb())) >= 24;
    });
    EXPECT_TRUE(apart) << name << ": knob " << knobColour.name().toStdString() << ", track "
                       << trackColour.name().toStdString();
  }
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
}

// ---- Files ------------------------------------------------------------------------------------------------------

TEST_F(BlockPageWithoutArmTest, SavesOpensAndStartsPrograms) {
  openPage();
  // Both programs are empty and look alike, so the id is what shows that a new one was started.
  const QString oldId = state().program().id();
  click(key(QStringLiteral("blocks.new")));  // nothing to lose: no question
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_NE(state().program().id(), oldId);

  add(BlockType::wait);
  auto* name = key<QLineEdit>(QStringLiteral("blocks.name"));
  name->clear();
  // The blanks are typed on purpose: the notice, the suggested file name and the written name
  // below must be without them.
  QTest::keyClicks(name, QStringLiteral("  A "));
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("a.arm"));
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已保存: A")); })) << shown();
  ASSERT_EQ(saveDialog->requests().size(), 1);
  EXPECT_EQ(saveDialog->requests()[0].title, QStringLiteral("保存程序"));
  EXPECT_EQ(saveDialog->requests()[0].suggestedName, QStringLiteral("A.arm"));
  EXPECT_EQ(saveDialog->requests()[0].extensions, (QStringList{QStringLiteral("arm"), QStringLiteral("json")}));
  const core::Program written = core::Program::deserialize(readText(path));
  EXPECT_EQ(written.name(), QStringLiteral("A"));
  EXPECT_EQ(written.blocks(), blocks());
  // Saving puts the name from the toolbar into the file but does not rename the program in memory,
  // which keeps the default name until it is opened again or the information dialog stores a new
  // one.
  EXPECT_EQ(state().program().name(), QStringLiteral("新程序"));

  // A cancelled save dialog shows nothing; a blank name never opens it.
  click(key(QStringLiteral("blocks.save")));
  // No further answer was set, so the dialog counts as cancelled. The pause gives a wrong notice
  // time to appear before the last one is checked.
  spinFor(50ms);
  EXPECT_EQ(notices().last(), QStringLiteral("程序已保存: A"));
  name->clear();
  click(key(QStringLiteral("blocks.save")));
  EXPECT_EQ(notices().last(), QStringLiteral("请输入程序名称"));
  // One request for the save and one for the cancelled dialog; the blank name was refused before a
  // third was made.
  EXPECT_EQ(saveDialog->requests().size(), 2);

  // New with blocks asks; "取消" keeps the program, "确定" resets it.
  click(key(QStringLiteral("blocks.new")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.cancel")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.new.cancel")));
  EXPECT_EQ(blocks().size(), 1u);
  click(key(QStringLiteral("blocks.new")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.new.confirm")));
  EXPECT_TRUE(blocks().empty());
  EXPECT_EQ(name->text(), QStringLiteral("新程序"));

  // Open: the program, its texts and no selection.
  openDialog->answer(path);
  click(key(QStringLiteral("blocks.open")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已加载: A")); })) << shown();
  EXPECT_EQ(openDialog->requests().last().extensions, (QStringList{QStringLiteral("arm"), QStringLiteral("json")}));
  // The whole program must equal the one read from the file earlier, so the name changed by the
  // reset comes back along with the id and the blocks.
  EXPECT_EQ(state().program(), written);
  EXPECT_EQ(name->text(), QStringLiteral("A"));
  EXPECT_EQ(state().selectedIndex(), std::nullopt);
}

// The dialog and the toolbar edit the same name field: it opens with the toolbar's text, and
// typing in it shows in the toolbar at once. Cancel therefore has to put back the text from before
// the dialog, not the name stored in the program.
TEST_F(BlockPageWithoutArmTest, TheInformationDialog) {
  openPage();
  auto* name = key<QLineEdit>(QStringLiteral("blocks.name"));
  name->clear();
  QTest::keyClicks(name, QStringLiteral("toolbar"));
  // Cancel undoes edits inside the dialog, keeps the toolbar's.
  click(key(QStringLiteral("blocks.info")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.info.name")) != nullptr; }));
  EXPECT_EQ(inDialog<QLineEdit>(QStringLiteral("blocks.info.name"))->text(), QStringLiteral("toolbar"));
  inDialog<QLineEdit>(QStringLiteral("blocks.info.name"))->setText(QStringLiteral("inside"));
  EXPECT_EQ(name->text(), QStringLiteral("inside"));
  click(inDialog(QStringLiteral("blocks.info.cancel")));
  ASSERT_TRUE(waitUntil([&] { return name->text() == QStringLiteral("toolbar"); }));
  // Neither the typing nor the cancel has touched the program; its name changes only when the
  // dialog is saved.
  EXPECT_EQ(state().program().name(), QStringLiteral("新程序"));

  // Save stores the trimmed texts; an empty description is none, written as null.
  click(key(QStringLiteral("blocks.info")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.info.name")) != nullptr; }));
  inDialog<QLineEdit>(QStringLiteral("blocks.info.name"))->setText(QStringLiteral(" P "));
  inDialog<QLineEdit>(QStringLiteral("blocks.info.author"))->setText(QStringLiteral(" me "));
  inDialog<QPlainTextEdit>(QStringLiteral("blocks.info.description"))->setPlainText(QStringLiteral("   "));
  click(inDialog(QStringLiteral("blocks.info.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序信息已更新")); }));
  EXPECT_EQ(state().program().name(), QStringLiteral("P"));
  EXPECT_EQ(state().program().author(), QStringLiteral("me"));
  // Three blanks are trimmed to an empty text, which is stored as no description.
  EXPECT_EQ(state().program().description(), std::nullopt);
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("p.arm"));
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已保存: P")); })) << shown();
  EXPECT_TRUE(platform::decodeJson(readText(path))["description"].is_null());
}

// A refused file must leave the program on the page as it was, with its block, and say why it was
// refused.
TEST_F(BlockPageWithoutArmTest, OpeningRefusesWhatIsNotAProgram) {
  openPage();
  add(BlockType::wait);
  const core::Program before = state().program();
  const QString folder = tempDir.path();
  // Exactly 10 MiB (a program padded with blanks) opens; one byte more does not.
  core::Program big(QStringLiteral("big"), QStringLiteral("大"), QStringLiteral("me"));
  QByteArray text = QByteArray::fromStdString(big.serializeUtf8());
  // Blanks after the end of a JSON text are allowed, so the file reaches the limit to the byte and
  // is still a valid program.
  text.append(QByteArray(core::kProgramFileMaxBytes - text.size(), ' '));
  writeBytes(folder + QStringLiteral("/exact.arm"), text);
  writeBytes(folder + QStringLiteral("/over.arm"), text + " ");
  // This is valid JSON but an array, so it passes the parser and has to be refused for its shape.
  writeBytes(folder + QStringLiteral("/array.arm"), "[]");
  struct Case {
    const char* file;
    const char* notice;
  } cases[] = {
      {"over.arm", "加载失败: 程序文件不能超过 10 MiB"},
      {"array.arm", "加载失败: 程序文件顶层格式错误"},
  };
  for (const Case& c : cases) {
    openDialog->answer(folder + QLatin1Char('/') + QString::fromLatin1(c.file));
    click(key(QStringLiteral("blocks.open")));
    // The two notices differ, so the second row cannot pass on the message of the first. The long
    // limit leaves room for files of this size.
    ASSERT_TRUE(waitUntil([&] { return noticed(QString::fromUtf8(c.notice)); }, 60s)) << shown();
    EXPECT_EQ(state().program(), before) << c.file;
  }
  openDialog->answer(folder + QStringLiteral("/exact.arm"));
  // The file of exactly the limit is opened last, which shows that the limit itself is still
  // allowed.
  click(key(QStringLiteral("blocks.open")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已加载: 大")); }, 60s)) << shown();
}

// Mended: the program was written in place, so a failed write destroyed the earlier file.
TEST_F(BlockPageWithoutArmTest, AFailedWriteKeepsTheOldFile) {
  openPage();
  // Four pose blocks with their eight parameters each make the program much longer than the 100
  // bytes allowed below.
  for (int i = 0; i < 4; ++i) add(BlockType::moveToPose);
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("keep.arm"));
  writeBytes(path, "old program");
  // Files may not grow beyond 100 bytes for a while: the new program cannot be written whole.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  // The limit holds for the whole process, so the old values are kept to be put back. With the
  // signal ignored, a write beyond the limit fails with an error instead of ending the process.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard one stays, so the process may raise the soft limit
  // again.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  // The result is stored and not asserted here, so that the limit is lifted again before a failed
  // check can end the test.
  const bool failed = waitUntil([&] { return !notices().isEmpty(); });
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(notices().last().startsWith(QStringLiteral("保存失败: "))) << shown();
  EXPECT_EQ(readText(path), QStringLiteral("old program"));
  // The old file must be the only one in the folder: the failed attempt may leave no partial or
  // temporary file beside it.
  EXPECT_EQ(QDir(tempDir.path()).entryList(QDir::Files), QStringList{QStringLiteral("keep.arm")});
}

// Mended: "返回" and "直接退出" threw away a program that was in no file ("0 个积木" when the
// page opened again). Leaving asks first, as "新建" does, for as long as the program has changes
// that no file holds; the shell and the exit ask through unsavedWorkProvider meanwhile.
TEST_F(BlockPageWithoutArmTest, LeavingAnUnsavedProgramAsksFirst) {
  openPage();
  // Gives the text the shell would show for unsaved work, or an empty string when there is none.
  const auto unsaved = [&] { return core::unsavedWorkText(container().read(core::unsavedWorkProvider)); };
  EXPECT_EQ(unsaved(), QString());
  for (int i = 0; i < 3; ++i) add(BlockType::wait);
  EXPECT_EQ(unsaved(), QStringLiteral("积木程序"));

  // "取消" keeps the page and its program; the mode question is not asked.
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.unsaved-exit.cancel")) != nullptr; }));
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("当前程序未保存，确定退出？")));
  // The question about unsaved work comes alone and first. Cancelling it must end the exit there,
  // without going on to the question about the mode.
  EXPECT_EQ(inDialog(QStringLiteral("blocks.exit.direct")), nullptr);
  click(inDialog(QStringLiteral("blocks.unsaved-exit.cancel")));
  ASSERT_TRUE(waitUntil([&] { return !state().isExiting() && openDialogs() == 0; }));
  EXPECT_EQ(navigator->depth(), 2);
  EXPECT_EQ(blocks().size(), 3u);

  // Saved, the program is in its file: leaving asks only the mode question.
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("three.arm"));
  saveDialog->answer(path);
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("程序已保存: 新程序")); })) << shown();
  // A successful save takes the program out of the unsaved work, and the next exit skips the first
  // question.
  EXPECT_EQ(unsaved(), QString());
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.cancel")) != nullptr; }));
  EXPECT_EQ(inDialog(QStringLiteral("blocks.unsaved-exit.cancel")), nullptr);
  click(inDialog(QStringLiteral("blocks.exit.cancel")));
  ASSERT_TRUE(waitUntil([&] { return !state().isExiting() && openDialogs() == 0; }));

  // Changed again: "确定", then "直接退出", leaves, and nothing unsaved is left behind.
  add(BlockType::wait);
  EXPECT_EQ(unsaved(), QStringLiteral("积木程序"));
  QPointer<BlockProgrammingScreen> shownPage(page);
  click(key(QStringLiteral("blocks.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.unsaved-exit.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.unsaved-exit.confirm")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.direct")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.exit.direct")));
  ASSERT_TRUE(waitUntil([&] { return shownPage.isNull(); }));
  EXPECT_EQ(navigator->depth(), 1);
  // The page has to withdraw its entry when it goes, or the shell would keep asking about a
  // program that no longer exists.
  EXPECT_EQ(unsaved(), QString());
}

// Mended: a save into a folder removed while the dialog was open made the folder again and said
// "程序已保存" (for an unplugged drive the file landed on the local disk).
TEST_F(BlockPageWithoutArmTest, ASaveIntoAFolderThatIsGoneIsRefused) {
  openPage();
  add(BlockType::wait);
  const QString folder = QDir(tempDir.path()).filePath(QStringLiteral("usb"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // The answer names a path in the folder while it still exists; the folder is removed before the
  // click, so the page meets a chosen path whose folder has gone.
  saveDialog->answer(QDir(folder).filePath(QStringLiteral("p.arm")));
  ASSERT_TRUE(QDir(folder).removeRecursively());
  click(key(QStringLiteral("blocks.save")));
  ASSERT_TRUE(waitUntil([&] { return !notices().isEmpty(); })) << shown();
  EXPECT_EQ(notices().last(), QStringLiteral("保存失败: 文件“p.arm”所在的文件夹不存在"));
  EXPECT_FALSE(QFileInfo::exists(folder));
  // The refused save must leave the program marked as unsaved, so that leaving the page still
  // asks.
  EXPECT_EQ(core::unsavedWorkText(container().read(core::unsavedWorkProvider)), QStringLiteral("积木程序"));
}

// ---- Teaching round trip -------------------------------------------------------------------------------------------

TEST_F(BlockPageTest, ARecordingInTheTeachingPageBecomesTheBlocksTrajectory) {
  openPage();
  add(BlockType::playTrajectory);
  EXPECT_EQ(page->canvas()->itemAt(0)->description(), QStringLiteral("播放: 未选择"));
  // There and back without a recording: nothing changes.
  click(key(QStringLiteral("blocks.trajectory.record")));
  // The teaching page is pushed above the block page, which stays alive below it and keeps its
  // block and selection.
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 3; }));
  auto* teaching = qobject_cast<TrajectoryTeachingScreen*>(navigator->top());
  ASSERT_NE(teaching, nullptr);
  ASSERT_TRUE(waitUntil([&] { return byKey(teaching, QStringLiteral("teaching.back"))->isVisible(); }));
  click(byKey(teaching, QStringLiteral("teaching.back")));
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 2; }));
  // Time for a late result from the teaching page to arrive, as the checks below expect that none
  // does.
  spinFor(100ms);
  EXPECT_EQ(paramsAt(0), Block::getDefaultParams(BlockType::playTrajectory));
  EXPECT_TRUE(notices().isEmpty());

  click(key(QStringLiteral("blocks.trajectory.record")));
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 3; }));
  QPointer<TrajectoryTeachingScreen> shownTeaching(qobject_cast<TrajectoryTeachingScreen*>(navigator->top()));
  // The hand moves the arm during the recording, so the frames hold a real movement.
  arms.sim->guideByHand(0, {{0.3, -0.4, 0.8, 0.0, -0.4, 0.0}, {0.0, -0.4, 0.8, 0.0, -0.4, 0.0}}, 0.6, true);
  click(byKey(shownTeaching, QStringLiteral("teaching.record")));
  // Waits for at least ten frames before finishing, so there is a recording worth saving.
  ASSERT_TRUE(waitUntil([&] { return shownTeaching->state().recordedFrames().size() >= 10; }, 15s));
  click(byKey(shownTeaching, QStringLiteral("teaching.finish")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.cancel")) != nullptr; }, 15s));
  // Mended: a recording not saved was thrown away when its page was left. Its save dialog
  // cancelled, it can still be saved, and leaving asks first.
  click(inDialog(QStringLiteral("teaching.cancel")));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  EXPECT_TRUE(byKey(shownTeaching, QStringLiteral("teaching.save-recording"))->isVisible());
  // Both pages have unsaved work at this point, the changed program below and the recording above,
  // and the text names the two together.
  EXPECT_EQ(core::unsavedWorkText(container().read(core::unsavedWorkProvider)), QStringLiteral("积木程序和示教录制"));
  click(byKey(shownTeaching, QStringLiteral("teaching.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.unsaved-leave.cancel")) != nullptr; }));
  EXPECT_TRUE(dialogTexts().contains(QStringLiteral("当前录制未保存，确定离开？")));
  click(inDialog(QStringLiteral("teaching.unsaved-leave.cancel")));
  // The page's own flag has to be cleared as well as the dialog closed; otherwise the next press
  // of the back key could be ignored.
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0 && !shownTeaching->leavePromptOpen(); }));
  EXPECT_EQ(navigator->depth(), 3);
  click(byKey(shownTeaching, QStringLiteral("teaching.back")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.unsaved-leave.save")) != nullptr; }));
  click(inDialog(QStringLiteral("teaching.unsaved-leave.save")));
  // Choosing to save from the leave question opens the save dialog again, which is confirmed with
  // the name it suggests.
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("teaching.save")) != nullptr; }, 15s));
  click(inDialog(QStringLiteral("teaching.save")));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::savedTrajectoriesProvider).size() == 1; }));
  EXPECT_EQ(core::unsavedWorkText(container().read(core::unsavedWorkProvider)), QStringLiteral("积木程序"));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  // Saving does not leave the page by itself; the user is still on the teaching page and has to go
  // back.
  EXPECT_EQ(navigator->depth(), 3);
  click(byKey(shownTeaching, QStringLiteral("teaching.back")));
  // The block page learns of the new trajectory when the teaching page closes, and writes its name
  // and index into the block that asked for the recording.
  ASSERT_TRUE(waitUntil([&] { return noticed(QStringLiteral("已选中新录制的轨迹：轨迹 1")); })) << shown();
  EXPECT_EQ(paramsAt(0), (Json{{"trajectoryName", "轨迹 1"}, {"trajectoryIndex", 0}}));
  EXPECT_EQ(page->canvas()->itemAt(0)->description(), QStringLiteral("播放: 轨迹 1"));
  ASSERT_TRUE(waitUntil([&] { return key<QComboBox>(QStringLiteral("blocks.trajectory.select")) != nullptr; }));
  EXPECT_EQ(key<QComboBox>(QStringLiteral("blocks.trajectory.select"))->currentIndex(), 0);
}

}  // namespace
