/*
 * Checks what the save dialog offers and what it answers, with a callback acting as the user while
 * runTask waits. The request carries a title, a suggested file name and the allowed extensions,
 * and the answer is a path, or nothing when the dialog is cancelled or its window goes away.
 */
#include "platform/desktop/save_file_dialog.h"

#include "platform/testing/test_support.h"
#include "tests/platform/desktop/file_dialog_driver.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testing_support::runTask;

platform::SaveFileRequest exportRequest() {
  return {QStringLiteral("导出 GUI 日志"), QStringLiteral("kestrix-gui-1700000000000.jsonl"), {QStringLiteral("jsonl")}};
}

class DesktopSaveFileDialogTest : public testing_support::TempDirTest {
 protected:
  QWidget window;
  void SetUp() override {
    window.resize(800, 600);
    window.show();
  }
};

TEST_F(DesktopSaveFileDialogTest, AnswersTheChosenPathWithTheAllowedExtension) {
  QString title;
  QString offered;
  file_dialog_driver::onceOpen([&](QFileDialog* dialog) {
    title = dialog->windowTitle();
    // Read before the callback selects another name, so this is still the suggestion; value(0)
    // gives an empty string if nothing is selected, which fails the check below instead of reading
    // out of range.
    offered = dialog->selectedFiles().value(0);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_TRUE(dialog->isModal());
    dialog->setDirectory(tempDir.path());
    dialog->selectFile(QStringLiteral("export"));  // typed without an extension
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const std::optional<QString> path = runTask(platform::DesktopSaveFileDialog().saveFile(&window, exportRequest()));
  EXPECT_EQ(title, QStringLiteral("导出 GUI 日志"));
  // Only the end is compared, as the test does not fix the folder the dialog starts in.
  EXPECT_TRUE(offered.endsWith(QStringLiteral("/kestrix-gui-1700000000000.jsonl"))) << offered.toStdString();
  ASSERT_TRUE(path.has_value());
  // "export" comes back as "export.jsonl", in the folder set in the callback.
  EXPECT_EQ(*path, QDir(tempDir.path()).filePath(QStringLiteral("export.jsonl")));
}

TEST_F(DesktopSaveFileDialogTest, CancellingOrLosingTheWindowAnswersNothing) {
  file_dialog_driver::onceOpen([](QFileDialog* dialog) { dialog->reject(); });
  EXPECT_FALSE(runTask(platform::DesktopSaveFileDialog().saveFile(&window, exportRequest())).has_value());

  auto* doomed = new QWidget();
  doomed->show();
  // The parent window dies while the dialog is open, so no accept or reject comes from the
  // callback.
  file_dialog_driver::onceOpen([doomed](QFileDialog*) { delete doomed; });
  EXPECT_FALSE(runTask(platform::desktopSaveFileDialog()->saveFile(doomed, exportRequest())).has_value());
}

}  // namespace
