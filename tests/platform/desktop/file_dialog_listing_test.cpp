// The desktop file dialogs list any folder without opening what they list. The toolkit's own
// dialog reads a file whose name does not give its type, on the UI thread while a typed path is
// completed: a read of /proc/kmsg, a named pipe or a device never returns, and the window is
// stuck for good. Here a folder of files whose names say nothing and a pipe that would hold a
// reader is listed, shown at once and typed into the name field, with no file opened; and /proc
// is listed as a typed "/proc/" completes.

#include "platform/desktop/file_dialog_folder.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/testing/test_support.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::runTask;
using testing_support::waitUntil;

// The names of the entries of a folder that were opened since the watch began (the folder's own
// listing is not counted).
class OpenedEntries {
 public:
  explicit OpenedEntries(const QString& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS);
  }
  ~OpenedEntries() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenedEntries(const OpenedEntries&) = delete;
  OpenedEntries& operator=(const OpenedEntries&) = delete;

  bool isValid() const { return fd_ >= 0 && watch_ >= 0; }
  QStringList names() {
    alignas(inotify_event) char buffer[8192];
    while (true) {
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count <= 0) break;
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && (event->mask & IN_ISDIR) == 0) {
          const QString name = QFile::decodeName(event->name);
          if (!names_.contains(name)) names_ << name;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
  QStringList names_;
};

QFileDialog* shownDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// What the dialog lists in `folder`: each entry's name with the type it shows, once that has
// arrived from the dialog's listing.
std::map<QString, QString> listing(QFileDialog* dialog, const QString& folder) {
  std::map<QString, QString> out;
  auto* model = dialog->findChild<QFileSystemModel*>();
  if (model == nullptr) return out;
  const QModelIndex parent = model->index(folder);
  for (int row = 0; row < model->rowCount(parent); ++row) {
    const QString type = model->index(row, 2, parent).data().toString();
    if (!type.isEmpty()) out[model->index(row, 0, parent).data().toString()] = type;
  }
  return out;
}

bool lists(const std::map<QString, QString>& shown, const QStringList& names) {
  for (const QString& name : names) {
    if (shown.find(name) == shown.end()) return false;
  }
  return true;
}

// Types `text` into the dialog's name field as the user does, a key at a time.
void typeIntoNameField(QFileDialog* dialog, const QString& text) {
  auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("file-dialog.name"));
  ASSERT_NE(field, nullptr);
  field->setFocus();
  field->clear();
  QTest::keyClicks(field, text);
}

class FileDialogListingTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_TRUE(QDir().mkpath(elsewhere()));
    // Files whose names do not give their type: the toolkit reads them to guess it.
    for (const auto& [name, content] : {std::pair{"notes", "plain words\n"}, std::pair{"data", "{\"joints\": []}\n"}}) {
      QFile file(QDir(folder()).filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(content);
    }
    // A named pipe that nobody writes: a reader would wait for ever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe()).constData(), 0600), 0);
    platform::forgetFileDialogFolder();
    window.resize(800, 600);
    window.show();
  }
  void TearDown() override { platform::forgetFileDialogFolder(); }

  QString folder() const { return path(QStringLiteral("listed")); }
  QString elsewhere() const { return path(QStringLiteral("elsewhere")); }
  QString pipe() const { return QDir(folder()).filePath(QStringLiteral("pipe")); }
  // Whether the pipe has a reader (then a writer's open without waiting succeeds).
  bool pipeHasReader() const {
    const int fd = ::open(QFile::encodeName(pipe()).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  QWidget window;
};

TEST_F(FileDialogListingTest, AFolderIsListedWithoutOpeningItsEntries) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<std::optional<QString>>(QWidget*)> show;
    bool typed;  // reached by typing its path into the name field, else the folder it opens in
  };
  const Case cases[] = {
      {"open dialog opened in the folder",
       [](QWidget* parent) { return platform::DesktopOpenFileDialog().openFile(parent, {QStringLiteral("导入轨迹"), {}}); },
       false},
      {"save dialog with the folder typed",
       [](QWidget* parent) {
         return platform::DesktopSaveFileDialog().saveFile(parent, {QStringLiteral("保存程序"), QStringLiteral("程序"), {}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedEntries opened(folder());
    ASSERT_TRUE(opened.isValid());
    platform::rememberFileDialogFolder(QDir(c.typed ? elsewhere() : folder()).filePath(QStringLiteral("x")));

    QCoro::Task<std::optional<QString>> answer = c.show(&window);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog()) != nullptr; }));
    if (c.typed) typeIntoNameField(dialog, folder() + u'/');
    std::map<QString, QString> shown;
    EXPECT_TRUE(waitUntil([&] { return lists(shown = listing(dialog, folder()), {"notes", "data"}); }))
        << shown.size() << " entries listed";

    const QStringList read = opened.names();
    EXPECT_TRUE(read.isEmpty()) << "opened: " << read.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(pipeHasReader());
    dialog->reject();
    EXPECT_FALSE(runTask(std::move(answer)).has_value());
  }
}

// The path that froze the window: "/proc/" typed into the save dialog's name field lists /proc
// (kmsg among its entries, which blocks a reader) with the types its names give.
TEST_F(FileDialogListingTest, ProcIsListedAsItsPathIsTyped) {
  QCoro::Task<std::optional<QString>> answer = platform::DesktopSaveFileDialog().saveFile(
      &window, {QStringLiteral("保存程序"), QStringLiteral("程序"), {}});
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog()) != nullptr; }));
  typeIntoNameField(dialog, QStringLiteral("/proc/"));
  QStringList expected{QStringLiteral("self"), QStringLiteral("cpuinfo")};
  if (QFileInfo::exists(QStringLiteral("/proc/kmsg"))) expected << QStringLiteral("kmsg");
  std::map<QString, QString> shown;
  EXPECT_TRUE(waitUntil([&] { return lists(shown = listing(dialog, QStringLiteral("/proc")), expected); }))
      << shown.size() << " entries of /proc listed";
  dialog->reject();
  EXPECT_FALSE(runTask(std::move(answer)).has_value());
}

}  // namespace
