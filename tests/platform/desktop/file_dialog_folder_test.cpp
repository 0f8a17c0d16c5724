// Where the desktop file dialogs open and what language they speak: the user's documents folder
// (never the working folder), then the folder of the file chosen last; with the toolkit's
// translation installed, their labels and buttons are Chinese.

#include "platform/desktop/file_dialog_folder.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/testing/test_support.h"
#include "tests/platform/desktop/file_dialog_driver.h"
#include "platform/ui/toolkit_translations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

using testing_support::runTask;

// A home folder of the test's own, with its documents folder, for the length of a test.
class FileDialogFolderTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    savedHome_ = qgetenv("HOME");
    savedConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", tempDir.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(QDir().mkpath(documents()));
    platform::forgetFileDialogFolder();
    window.resize(800, 600);
    window.show();
  }
  void TearDown() override {
    platform::forgetFileDialogFolder();
    qputenv("HOME", savedHome_);
    if (savedConfig_.isEmpty()) {
      qunsetenv("XDG_CONFIG_HOME");
    } else {
      qputenv("XDG_CONFIG_HOME", savedConfig_);
    }
  }
  QString documents() const { return path(QStringLiteral("Documents")); }

  QWidget window;

 private:
  QByteArray savedHome_;
  QByteArray savedConfig_;
};

TEST_F(FileDialogFolderTest, StartsInTheDocumentsFolderThenInTheFolderLastUsed) {
  ASSERT_NE(QDir::currentPath(), documents());
  EXPECT_EQ(platform::fileDialogStartFolder(), documents());

  // The save dialog offers its name in the documents folder, not in the working folder.
  QString savedIn;
  QString offered;
  const QString elsewhere = path(QStringLiteral("programs"));
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  file_dialog_driver::onceOpen([&](QFileDialog* dialog) {
    savedIn = dialog->directory().absolutePath();
    offered = dialog->selectedFiles().value(0);
    dialog->setDirectory(elsewhere);
    dialog->selectFile(QStringLiteral("演示程序.arm"));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  const std::optional<QString> saved = runTask(platform::DesktopSaveFileDialog().saveFile(
      &window, {QStringLiteral("保存程序"), QStringLiteral("演示程序.arm"), {QStringLiteral("arm")}}));
  EXPECT_EQ(savedIn, documents());
  EXPECT_EQ(offered, QDir(documents()).filePath(QStringLiteral("演示程序.arm")));
  ASSERT_TRUE(saved.has_value());

  // The next dialog, an open dialog, starts where the file was saved.
  QString openedIn;
  file_dialog_driver::onceOpen([&](QFileDialog* dialog) {
    openedIn = dialog->directory().absolutePath();
    dialog->reject();
  });
  runTask(platform::DesktopOpenFileDialog().openFile(&window, {QStringLiteral("打开程序"), {QStringLiteral("arm")}}));
  EXPECT_EQ(openedIn, elsewhere);

  // A remembered folder that is gone falls back to the documents folder.
  ASSERT_TRUE(QDir(elsewhere).removeRecursively());
  EXPECT_EQ(platform::fileDialogStartFolder(), documents());
  // Without a documents folder: the home folder.
  ASSERT_TRUE(QDir(documents()).removeRecursively());
  EXPECT_EQ(platform::fileDialogStartFolder(), QDir::homePath());
}

TEST_F(FileDialogFolderTest, TheDialogsSpeakChineseOnceTheToolkitTranslationIsInstalled) {
  ASSERT_TRUE(platform::installToolkitTranslations(*QCoreApplication::instance()))
      << "no Chinese translation in " << platform::toolkitTranslationsFolder().toStdString();
  QStringList texts;
  file_dialog_driver::onceOpen([&](QFileDialog* dialog) {
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
      if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
    }
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
      if (button->isVisible() && !button->text().isEmpty()) texts << button->text();
    }
    dialog->reject();
  });
  runTask(platform::DesktopOpenFileDialog().openFile(&window, {QStringLiteral("导入轨迹"), {QStringLiteral("json")}}));
  ASSERT_FALSE(texts.isEmpty());
  for (const char* english : {"Look in:", "File &name:", "Files of type:", "&Open", "Cancel"}) {
    EXPECT_FALSE(texts.contains(QString::fromLatin1(english))) << english << " in " << texts.join(" | ").toStdString();
  }
  for (const char* chinese : {"查找范围：", "文件类型：", "打开", "取消"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(chinese))) << chinese << " not in " << texts.join(" | ").toStdString();
  }
}

}  // namespace
