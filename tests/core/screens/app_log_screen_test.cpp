// The log page offscreen over a real log service with its file: filters, counter, buttons, copy,
// export, clear and the rows, all driven through the page's keyed controls.

#include "core/screens/app_log_screen.h"

#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tests/core/screens/screen_test_support.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace screen_test {
namespace {

using core::AppLogEntry;
using core::AppLogLevel;
using testing_support::runTask;
using testing_support::waitUntil;

// Reduces entries to their texts in the given order, so a comparison checks both the selection and
// the order.
QStringList messages(const std::vector<AppLogEntry>& entries) {
  QStringList out;
  for (const AppLogEntry& e : entries) out << e.message;
  return out;
}

// Reads a file as UTF-8. A file that cannot be opened gives an empty string, so a missing export
// fails the comparison with its expected content.
QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Puts the page in a shown window over a real log service that writes to the temporary folder,
// with a scripted save dialog and a clipboard that can be made to fail. Tests add entries through
// the log, let them reach the page, and then work the controls found by key.
class AppLogScreenTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    // Finished before the page is made, so the page has a log file to name in its note.
    runTask(log->enablePersistence(tempDir.path()));
    // The scope must exist before the page, which takes its log, save dialog and clipboard from
    // these providers.
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::appLogServiceProvider.overrideWithValue(log),
        core::saveFileDialogProvider.overrideWithValue(std::shared_ptr<platform::SaveFileDialog>(dialog)),
        core::clipboardProvider.overrideWithValue(std::shared_ptr<platform::Clipboard>(clipboard))});
    window = std::make_unique<QWidget>();
    window->resize(1200, 800);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page = new AppLogScreen();
    // The layout gives the page to the window as its child, so the window deletes it and the page
    // pointer here owns nothing.
    layout->addWidget(page);
    window->show();
    // Many checks use isVisible, which is false for any widget whose window has not been shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // Toasts are cleared while their window still exists; the window then takes the page with it,
    // and the providers go last because the page uses them.
    LumaverilToastHost::of(window.get())->clear();
    window.reset();
    // Objects passed to deleteLater are normally deleted by a running event loop. Sending those
    // events here deletes them before the scope they may refer to is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    scope.reset();
  }

  // Lets the log's snapshot (delivered on a later turn) reach the page.
  void settle() {
    // Several passes, because handling one queued delivery can post another; processEvents returns
    // once the queue is empty and does not wait for later events.
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }
  AppLogEntry add(AppLogLevel level, const QString& category, const QString& message, core::AppLogDetails details = {}) {
    return log->add(level, category, message, details);
  }
  // Six entries of five modules, oldest first.
  void addSample() {
    add(AppLogLevel::info, QStringLiteral("connection"), QStringLiteral("机械臂连接状态：已连接"));
    add(AppLogLevel::warning, QStringLiteral("arm_command"), QStringLiteral("move refused"),
        {{QStringLiteral("reason"), platform::toJsonString(QStringLiteral("motion_busy"))}});
    add(AppLogLevel::critical, QStringLiteral("system.zone"), QStringLiteral("未捕获的 GUI 异常"));
    // The words fault_flags stand in this entry's details and nowhere else, so a search that finds
    // it must have looked at detail keys.
    add(AppLogLevel::error, QStringLiteral("device_fault"), QStringLiteral("关节 3 跟踪超差"),
        {{QStringLiteral("fault_flags"), 26}});
    add(AppLogLevel::debug, QStringLiteral("render.3d"), QStringLiteral("frame skipped"));
    // The mixed-case note lets a lower-case search for "marker" show that detail values are
    // searched and that case is ignored.
    add(AppLogLevel::info, QStringLiteral("connection"), QStringLiteral("link ready"),
        {{QStringLiteral("note"), platform::toJsonString(QStringLiteral("Calibrated MARKER"))}});
    settle();
  }

  QComboBox* levelBox() const { return byKey<QComboBox>(page, QStringLiteral("logs.level")); }
  QComboBox* moduleBox() const { return byKey<QComboBox>(page, QStringLiteral("logs.module")); }
  QLineEdit* search() const { return byKey<QLineEdit>(page, QStringLiteral("logs.search")); }
  LumaverilDialogButton* button(const QString& key) const { return byKey<LumaverilDialogButton>(page, key); }
  // Searches from the window, since a dialog is not part of the page. It gives null while no
  // dialog is open, which the tests poll to see one open or close.
  LumaverilDialogButton* dialogButton(const QString& key) const { return byKey<LumaverilDialogButton>(window.get(), key); }
  QString counter() const { return page->countText(); }
  // Options are chosen by their stored key and not by their text, so a changed label or order does
  // not matter here.
  void chooseLevel(const QString& key) { choose(levelBox(), key, AppLogScreen::kOptionKeyRole); }
  void chooseModule(const QString& key) { choose(moduleBox(), key, AppLogScreen::kOptionKeyRole); }
  std::optional<ShownToast> toast() const { return shownToast(page); }
  // Also false while no toast is shown, so it can be polled from the moment of the click.
  bool toastReads(const QString& text) const {
    const auto shown = toast();
    return shown && shown->message == text;
  }

  // Switches motion off for the life of the fixture. As the first member it is set before the
  // others are made and is destroyed after them.
  LumaverilMotionOverride still{false};
  std::shared_ptr<core::AppLogService> log = std::make_shared<core::AppLogService>();
  std::shared_ptr<platform::ScriptedSaveFileDialog> dialog = std::make_shared<platform::ScriptedSaveFileDialog>();
  std::shared_ptr<SwitchableClipboard> clipboard = std::make_shared<SwitchableClipboard>();
  std::unique_ptr<platform::ProviderScope> scope;
  std::unique_ptr<QWidget> window;
  // Owned by the window, so it is not to be used once TearDown has reset that.
  AppLogScreen* page = nullptr;
};

TEST_F(AppLogScreenTest, FiltersByLevelModuleAndTrimmedLowerCaseSearch) {
  addSample();
  struct Row {
    const char* name;
    QString level;   // option key
    QString module;  // option key
    QString search;
    // The messages expected in log order; the list on the page shows the same ones reversed.
    QStringList shownOldestFirst;
  };
  const QString all = QStringLiteral("all");
  // The search text is trimmed and lower-cased before it is matched: "  ARM_COMMAND " becomes
  // "arm_command" and finds the one entry of that category. Level, module and search must all
  // agree, so info, connection and "link" leave one of the two connection entries.
  const std::vector<Row> rows = {
      {"no filter", all, all, {},
       {"机械臂连接状态：已连接", "move refused", "未捕获的 GUI 异常", "关节 3 跟踪超差", "frame skipped", "link ready"}},
      {"warning only, not critical", "warning", all, {}, {"move refused"}},
      {"critical", "critical", all, {}, {"未捕获的 GUI 异常"}},
      {"module", all, "connection", {}, {"机械臂连接状态：已连接", "link ready"}},
      {"upper-case search with blanks finds the category", all, all, "  ARM_COMMAND ", {"move refused"}},
      {"search matches detail values", all, all, "marker", {"link ready"}},
      {"search matches detail keys and the level label", all, all, "FAULT_FLAGS", {"关节 3 跟踪超差"}},
      {"all three", "info", "connection", "link", {"link ready"}},
      {"nothing matches", "error", "connection", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one page and nothing is reset between them, so each sets all three filters,
    // even those it leaves open.
    chooseLevel(QStringLiteral("logs.level.option.") + row.level);
    chooseModule(QStringLiteral("logs.module.option.") + row.module);
    search()->setText(row.search);
    EXPECT_EQ(messages(page->filteredEntries()), row.shownOldestFirst);
    // Filtered entries stay oldest first, the order in which they are copied and exported, while
    // the list puts the newest on top.
    QStringList newestFirst = row.shownOldestFirst;
    std::reverse(newestFirst.begin(), newestFirst.end());
    EXPECT_EQ(messages(page->shownEntries()), newestFirst);
    // Matches over the whole log: the connection module gives "2/6", and a filter without matches
    // "0/6".
    EXPECT_EQ(counter(), QString::number(row.shownOldestFirst.size()) + QStringLiteral("/6"));
    const bool any = !row.shownOldestFirst.isEmpty();
    EXPECT_EQ(button(QStringLiteral("logs.copy"))->isEnabled(), any);
    EXPECT_EQ(button(QStringLiteral("logs.export"))->isEnabled(), any);
    // Clearing acts on the whole log and not on the filtered part, so it stays possible when
    // nothing matches.
    EXPECT_TRUE(button(QStringLiteral("logs.clear"))->isEnabled());
    EXPECT_EQ(byKey(page, QStringLiteral("logs.empty"))->isVisible(), !any);
    EXPECT_EQ(byKey(page, QStringLiteral("logs.list"))->isVisibleTo(page), any);
  }
  // The modules are the distinct categories in text order.
  EXPECT_EQ(page->modules(),
            (QStringList{"arm_command", "connection", "device_fault", "render.3d", "system.zone"}));
  EXPECT_EQ(moduleBox()->itemText(0), QStringLiteral("全部模块"));
  EXPECT_EQ(levelBox()->itemText(0), QStringLiteral("全部级别"));
}

TEST_F(AppLogScreenTest, AnEmptyLogDisablesEverythingAndShowsTheEmptyState) {
  // The page counts as loading until the log's first snapshot arrives, even an empty one.
  settle();
  EXPECT_FALSE(page->isLoading());
  EXPECT_EQ(counter(), QStringLiteral("0/0"));
  // Here clear is disabled too, because the log itself is empty and not just the filtered view.
  for (const char* key : {"logs.copy", "logs.export", "logs.clear"}) {
    EXPECT_FALSE(button(QString::fromLatin1(key))->isEnabled()) << key;
  }
  EXPECT_TRUE(byKey(page, QStringLiteral("logs.empty"))->isVisible());
  EXPECT_FALSE(byKey(page, QStringLiteral("logs.loading"))->isVisibleTo(page));
  // The note names the log file.
  EXPECT_EQ(page->noteText(), QStringLiteral("密码、令牌和凭据字段自动脱敏 · 不记录相机图像  ·  ") + *log->logFilePath());
}

TEST_F(AppLogScreenTest, AModuleThatLeavesTheLogStopsFilteringAndAppliesAgainWhenItReturns) {
  addSample();
  chooseModule(QStringLiteral("logs.module.option.arm_command"));
  EXPECT_EQ(messages(page->filteredEntries()), QStringList{"move refused"});

  click(button(QStringLiteral("logs.clear")));
  // The dialog does not have to be there when the click returns, so its button is waited for
  // before it is pressed.
  ASSERT_TRUE(waitUntil([&] { return dialogButton(QStringLiteral("logs.clear.confirm")) != nullptr; }));
  click(dialogButton(QStringLiteral("logs.clear.confirm")));
  ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("GUI 日志已清空")); }));
  EXPECT_EQ(toast()->tone, LumaverilTone::neutral);
  EXPECT_TRUE(toast()->key.startsWith(QStringLiteral("logs.notice."))) << toast()->key.toStdString();
  EXPECT_TRUE(log->entries().empty());
  // With no entries left, arm_command is no longer a module to choose, so the box falls back to
  // the option for all modules while the page remembers the choice.
  EXPECT_EQ(moduleBox()->currentText(), QStringLiteral("全部模块"));
  EXPECT_EQ(page->selectedModule(), QStringLiteral("arm_command"));  // kept for later

  add(AppLogLevel::info, QStringLiteral("connection"), QStringLiteral("back"));
  settle();
  // The remembered module is still absent from the log, so it must not filter; otherwise this new
  // entry would be hidden with nothing on the page to explain why.
  EXPECT_EQ(messages(page->filteredEntries()), QStringList{"back"});
  EXPECT_TRUE(button(QStringLiteral("logs.clear"))->isEnabled());
  add(AppLogLevel::warning, QStringLiteral("arm_command"), QStringLiteral("refused again"));
  settle();
  EXPECT_EQ(messages(page->filteredEntries()), QStringList{"refused again"});
  EXPECT_EQ(moduleBox()->currentText(), QStringLiteral("arm_command"));
  // The remembered choice filters again: of "back" and "refused again" one is shown.
  EXPECT_EQ(counter(), QStringLiteral("1/2"));
}

TEST_F(AppLogScreenTest, CopiesTheFilteredEntriesOldestFirst) {
  addSample();
  chooseModule(QStringLiteral("logs.module.option.connection"));
  // Known text beforehand, so that a copy which never happened cannot pass on something left in
  // the clipboard.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  click(button(QStringLiteral("logs.copy")));
  ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("已复制 2 条日志")); }));
  EXPECT_EQ(toast()->tone, LumaverilTone::success);
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied, core::AppLogService::formatForClipboard(page->filteredEntries()));
  // One line for each entry and no line break after the last; a trailing one would make the split
  // return a third, empty part.
  const QStringList lines = copied.split(u'\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].contains(QStringLiteral("[INFO] [connection] 机械臂连接状态：已连接"))) << lines[0].toStdString();
  // The detail was stored as a JSON string but is copied without its quotes, as key=value after
  // the message.
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("[INFO] [connection] link ready | note=Calibrated MARKER")))
      << lines[1].toStdString();

  // Makes the next copy fail; the reason has to appear in the toast word for word.
  clipboard->failure = QStringLiteral("the clipboard is owned by another program");
  click(button(QStringLiteral("logs.copy")));
  ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("复制失败：the clipboard is owned by another program")); }));
  EXPECT_EQ(toast()->tone, LumaverilTone::danger);
}

TEST_F(AppLogScreenTest, ExportsTheFilteredEntriesToTheChosenFile) {
  addSample();
  chooseLevel(QStringLiteral("logs.level.option.info"));
  const QString path = QDir(tempDir.path()).filePath(QStringLiteral("export.jsonl"));
  // The scripted dialog needs its answer before the click that opens it.
  dialog->answer(path);
  click(button(QStringLiteral("logs.export")));
  ASSERT_TRUE(waitUntil([&] { return toastReads(QStringLiteral("已导出 2 条日志")); }));
  EXPECT_EQ(toast()->tone, LumaverilTone::success);
  QString expected;
  // The file holds one JSON object per line, with a line break after the last one as well; the
  // info filter leaves two lines.
  for (const AppLogEntry& e : page->filteredEntries()) expected += QString::fromStdString(e.toJson().dump()) + u'\n';
  EXPECT_EQ(readFile(path), expected);
  ASSERT_EQ(dialog->requests().size(), 1);
  const platform::SaveFileRequest request = dialog->requests().front();
  EXPECT_EQ(request.title, QStringLiteral("导出 GUI 日志"));
  // The anchors cover the whole suggested name, so nothing may stand before the prefix or after
  // the extension.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Akestrix-gui-\\d{13}\\.jsonl\\z")).match(request.suggestedName).hasMatch())
      << request.suggestedName.toStdString();
  EXPECT_EQ(request.extensions, QStringList{QStringLiteral("jsonl")});
}

TEST_F(AppLogScreenTest, ACancelledExportWritesNothingAndSaysNothing) {
  addSample();
  // No path stands for a dialog the user closed without choosing a file.
  dialog->answer(std::nullopt);
  // Called directly and run to its end, unlike a click, so the missing toast and file cannot
  // simply be late.
  runTask(page->exportEntries(page->filteredEntries()));
  EXPECT_EQ(dialog->requests().size(), 1);
  EXPECT_FALSE(toast().has_value());
  EXPECT_EQ(QDir(tempDir.path()).entryList(QDir::Files), QStringList{});
}

TEST_F(AppLogScreenTest, AFailedExportIsLoggedAndShown) {
  addSample();
  // The parent folders do not exist, so the file cannot be opened for writing.
  dialog->answer(QDir(tempDir.path()).filePath(QStringLiteral("missing/folder/export.jsonl")));
  click(button(QStringLiteral("logs.export")));
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = toast();
    // The rest of the message depends on the system, so only its start is awaited; the full text
    // is compared below with the error detail in the log.
    return shown && shown->message.startsWith(QStringLiteral("导出失败："));
  }));
  EXPECT_EQ(toast()->tone, LumaverilTone::danger);
  // The failed export adds an entry of its own, which is therefore the last one in the log.
  const AppLogEntry last = log->entries().back();
  EXPECT_EQ(last.level, AppLogLevel::error);
  EXPECT_EQ(last.category, QStringLiteral("system.logging"));
  EXPECT_EQ(last.message, QStringLiteral("导出 GUI 日志失败"));
  EXPECT_EQ(toast()->message, QStringLiteral("导出失败：") + core::textMapValue(last.details, QStringLiteral("error")).value_or(QString()));
}

TEST_F(AppLogScreenTest, ClearAsksFirstAndACancelChangesNothing) {
  addSample();
  click(button(QStringLiteral("logs.clear")));
  ASSERT_TRUE(waitUntil([&] { return dialogButton(QStringLiteral("logs.clear.cancel")) != nullptr; }));
  auto* frame = window->findChild<LumaverilDialogFrame*>();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameOptions().title, QStringLiteral("清空 GUI 日志？"));
  EXPECT_EQ(dialogButton(QStringLiteral("logs.clear.confirm"))->variant(), LumaverilDialogButton::Variant::danger);
  click(dialogButton(QStringLiteral("logs.clear.cancel")));
  // The button disappears with the dialog. Settling afterwards gives an unwanted clear the chance
  // to show before the entries are counted.
  ASSERT_TRUE(waitUntil([&] { return dialogButton(QStringLiteral("logs.clear.cancel")) == nullptr; }));
  settle();
  EXPECT_EQ(log->entries().size(), 6u);
  EXPECT_EQ(page->filteredEntries().size(), 6u);
  EXPECT_FALSE(toast().has_value());
}

TEST_F(AppLogScreenTest, AFailedClearSaysSoAndKeepsTheEntriesListed) {
  addSample();
  // Writes out what is still pending, so the file exists to be removed and no late write puts it
  // back in the way of the folder made below.
  runTask(log->flush());
  // The log folder is made read-only; and, since a read-only folder does not stop root, a
  // non-empty folder stands where the file's replacement must go.
  const QString file = *log->logFilePath();
  const QString folder = QFileInfo(file).absolutePath();
  ASSERT_TRUE(QFile::remove(file));
  // A folder with something in it can be neither overwritten by a file nor removed as an empty
  // one, so replacing the log file fails for any user.
  ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/blocker")));
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  click(button(QStringLiteral("logs.clear")));
  ASSERT_TRUE(waitUntil([&] { return dialogButton(QStringLiteral("logs.clear.confirm")) != nullptr; }));
  click(dialogButton(QStringLiteral("logs.clear.confirm")));
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = toast();
    return shown && shown->message.startsWith(QStringLiteral("清空失败："));
  }));
  // Restored only after the failure has shown, and needed so that the temporary folder can be
  // emptied when the test ends.
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  EXPECT_EQ(toast()->tone, LumaverilTone::danger);
  settle();
  // The six, and the log's own entry that its file cannot be written; the note says so in place
  // of the file's path.
  EXPECT_EQ(page->filteredEntries().size(), 7u);
  // The oldest of the original entries still has its row, so a failed clear has not emptied the
  // list either.
  EXPECT_EQ(page->rowFor(page->filteredEntries().front().id)->isVisible(), true);
  EXPECT_EQ(log->entries().back().message, QStringLiteral("本地日志文件无法写入，新的日志仅保存在内存中"));
  EXPECT_TRUE(page->noteText().contains(core::logPersistenceFailureText(log->persistenceError(), file)))
      << page->noteText().toStdString();
}

TEST_F(AppLogScreenTest, RowsShowTimeLevelAndDetailsAndErrorsStartExpanded) {
  addSample();
  const std::vector<AppLogEntry> entries = log->entries();
  // The indexes follow the order in addSample. Rows are found by entry id, because the page lists
  // them the other way round.
  AppLogEntryRow* plain = page->rowFor(entries[0].id);      // info without details
  AppLogEntryRow* warning = page->rowFor(entries[1].id);    // warning with details
  AppLogEntryRow* error = page->rowFor(entries[3].id);      // error with details
  AppLogEntryRow* critical = page->rowFor(entries[2].id);   // critical without details
  ASSERT_TRUE(plain && warning && error && critical);
  EXPECT_EQ(plain->objectName(), QStringLiteral("logs.item.") + entries[0].id + QStringLiteral(".details"));
  EXPECT_FALSE(plain->hasChevron());
  EXPECT_EQ(plain->detailsLabel(), nullptr);
  EXPECT_FALSE(critical->hasChevron());
  // A high level alone does not expand a row: this one has no details to unfold, whereas the error
  // below has some and starts open.
  EXPECT_FALSE(critical->isExpanded());
  EXPECT_TRUE(warning->hasChevron());
  EXPECT_FALSE(warning->isExpanded());
  EXPECT_TRUE(error->isExpanded());
  EXPECT_TRUE(error->detailsLabel()->isVisible());
  EXPECT_EQ(error->detailsLabel()->text(), QStringLiteral("fault_flags: 26"));
  EXPECT_TRUE(error->messageLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);

  // A click on the row folds and unfolds it; the list grows with it.
  const int folded = warning->height();
  QTest::mouseClick(warning, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_TRUE(warning->isExpanded());
  EXPECT_GT(warning->height(), folded);
  EXPECT_EQ(warning->detailsLabel()->text(), QStringLiteral("reason: motion_busy"));
  // Clicking a row without details changes nothing.
  QTest::mouseClick(plain, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_FALSE(plain->isExpanded());
}

TEST(AppLogEntryRowTest, FormatsTheLocalTimeWithMilliseconds) {
  const QDateTime local(QDate(2026, 3, 4), QTime(9, 5, 3, 7), Qt::LocalTime);
  // The 999 extra microseconds must be cut off and not rounded: 7.999 ms still reads as 007.
  // Building the time as local makes the expected text hold in any time zone.
  const qint64 micros = local.toMSecsSinceEpoch() * 1000 + 999;
  EXPECT_EQ(AppLogEntryRow::formatTime(micros), QStringLiteral("09:05:03.007"));
}

}  // namespace
}  // namespace screen_test
