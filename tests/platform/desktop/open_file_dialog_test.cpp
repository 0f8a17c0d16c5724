/*
 * Runs the open-file dialog through whole requests: a callback handed to onceOpen plays the user
 * on the live QFileDialog while runTask waits for the answer. That callback has to be set up
 * before runTask, which gives control back only once the request is answered. The scripted dialog
 * is tested apart, with no window at all.
 */
#include "platform/desktop/open_file_dialog.h"

#include "platform/testing/test_support.h"
#include "tests/platform/desktop/file_dialog_driver.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using testing_support::runTask;

platform::OpenFileRequest importRequest() { return {QStringLiteral("导入轨迹"), {QStringLiteral("json")}}; }

class DesktopOpenFileDialogTest : public testing_support::TempDirTest {
 protected:
  QWidget window;
  void SetUp() override {
    window.resize(800, 600);
    window.show();
  }
  QString write(const QString& name) {
    const QString path = QDir(tempDir.path()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
    return path;
  }
};

TEST_F(DesktopOpenFileDialogTest, AnswersOneExistingFileOfTheAllowedExtension) {
  const QString wanted = write(QStringLiteral("trajectory.json"));
  write(QStringLiteral("notes.txt"));
  // Filled inside the callback and compared after it, when the dialog may no longer exist.
  QString title;
  file_dialog_driver::onceOpen([&](QFileDialog* dialog) {
    title = dialog->windowTitle();
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    // The bare extension "json" from the request has to reach the dialog as the pattern "*.json".
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.json")});
    EXPECT_TRUE(dialog->isModal());
    // The folder is set first because the name selected next is relative and is looked up in it.
    dialog->setDirectory(tempDir.path());
    dialog->selectFile(QStringLiteral("trajectory.json"));
    // Invoked by name because QFileDialog declares accept() protected.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const std::optional<QString> path = runTask(platform::DesktopOpenFileDialog().openFile(&window, importRequest()));
  EXPECT_EQ(title, QStringLiteral("导入轨迹"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, wanted);
}

TEST_F(DesktopOpenFileDialogTest, CancellingOrLosingTheWindowAnswersNothing) {
  file_dialog_driver::onceOpen([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_FALSE(runTask(platform::DesktopOpenFileDialog().openFile(&window, importRequest())).has_value());

  // On the heap, since the callback deletes it while the request is still pending; the request
  // must then end with an empty answer.
  auto* doomed = new QWidget();
  doomed->show();
  file_dialog_driver::onceOpen([doomed](QFileDialog*) { delete doomed; });
  EXPECT_FALSE(runTask(platform::desktopOpenFileDialog()->openFile(doomed, importRequest())).has_value());
}

TEST(ScriptedOpenFileDialogTest, AnswersInOrderThenNothingAndRecordsTheRequests) {
  platform::ScriptedOpenFileDialog dialog;
  dialog.answer(QStringLiteral("/tmp/a.json"));
  dialog.fail(std::make_exception_ptr(std::runtime_error("no display")));
  EXPECT_EQ(runTask(dialog.openFile(nullptr, importRequest())), std::optional<QString>(QStringLiteral("/tmp/a.json")));
  EXPECT_THROW(runTask(dialog.openFile(nullptr, importRequest())), std::runtime_error);
  // Two replies were queued, so the third request finds none and gets an empty answer, yet it
  // still counts among the three recorded.
  EXPECT_FALSE(runTask(dialog.openFile(nullptr, importRequest())).has_value());
  ASSERT_EQ(dialog.requests().size(), 3);
  EXPECT_EQ(dialog.requests().first().extensions, QStringList{QStringLiteral("json")});
}

}  // namespace
