// How the desktop file dialogs list: Chinese sizes, types and times in columns wide enough for
// them, one icon per kind of entry made once (nothing looked up per file, which held the window on
// every listing and every accept), and a key on each of the dialog's controls.

#include "platform/desktop/file_dialog_icon_provider.h"
#include "platform/desktop/file_dialog_view.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/testing/test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace {

using testing_support::runTask;
using testing_support::waitUntil;

TEST(FileDialogSizeText, Table) {
  struct Row {
    std::int64_t bytes;
    const char* text;
  } const rows[] = {
      {0, "0 字节"},
      {38, "38 字节"},
      {1023, "1023 字节"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1.0 MB"},
      {1024 * 1024 - 60, "1023.9 KB"},
      {1024 * 1024, "1.0 MB"},
      {std::int64_t(3.4 * 1024 * 1024), "3.4 MB"},
      {std::int64_t(1024) * 1024 * 1024 * 3 / 2, "1.5 GB"},
      {std::int64_t(1024) * 1024 * 1024 * 1024 * 2, "2.0 TB"},
      {std::int64_t(1024) * 1024 * 1024 * 1024 * 4096, "4096.0 TB"},
      {-5, "0 字节"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::fileDialogSizeText(row.bytes), QString::fromUtf8(row.text)) << row.bytes;
  }
}

// A style that keeps the text of the last item cell drawn with it.
class CellTextStyle : public QProxyStyle {
 public:
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
        element == CE_ItemViewItem && item != nullptr) {
      text = item->text;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  mutable std::optional<QString> text;
};

class FileDialogViewTest : public testing_support::TempDirTest {
 protected:
  QString write(const QString& name, const QByteArray& content = "{\"points\": []}\n") {
    const QString file = path(name);
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    return file;
  }
};

TEST_F(FileDialogViewTest, EachEntryIsNamedInChineseByItsNameAlone) {
  QDir(tempDir.path()).mkdir(QStringLiteral("folder"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe"))).constData(), 0600), 0);
  struct Row {
    QString entry;
    const char* type;
  } const rows[] = {
      {path(QStringLiteral("folder")), "文件夹"},
      {write(QStringLiteral("trajectory.json")), "JSON 文件"},
      {write(QStringLiteral("program.ARM")), "积木程序"},
      {write(QStringLiteral("cloud.ply")), "点云文件"},
      {write(QStringLiteral("gui.jsonl")), "日志文件"},
      {write(QStringLiteral("README")), "文件"},
      // A name that says nothing known: its extension, whatever the file holds.
      {write(QStringLiteral("data.xyz"), "<?xml version=\"1.0\"?>"), "XYZ 文件"},
      {path(QStringLiteral("pipe")), "管道"},
      {QStringLiteral("/dev/null"), "设备文件"},
      {QStringLiteral("/"), "文件夹"},
  };
  const platform::FileDialogIconProvider& provider = platform::fileDialogIconProvider();
  for (const Row& row : rows) {
    EXPECT_EQ(provider.type(QFileInfo(row.entry)), QString::fromUtf8(row.type)) << row.entry.toStdString();
  }
  // Every type it gives fits the widest sample the dialogs size their column by.
  const QFontMetrics metrics(QApplication::font());
  int widest = 0;
  for (const QString& name : platform::FileDialogIconProvider::sampleTypeNames()) {
    widest = std::max(widest, metrics.horizontalAdvance(name));
  }
  for (const Row& row : rows) EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(row.type)), widest);
}

// The same three icons for every entry of their kind, made once: no file costs a search of the
// icon theme (the dialog asks on the UI thread for every entry it updates).
TEST_F(FileDialogViewTest, EveryFileTakesTheOneFileIconMadeOnce) {
  const platform::FileDialogIconProvider& provider = platform::fileDialogIconProvider();
  const qint64 file = provider.icon(QFileInfo(write(QStringLiteral("a.json")))).cacheKey();
  for (const QString& name : {QStringLiteral("b.man"), QStringLiteral("c.sh"), QStringLiteral("d.1"), QStringLiteral("e")}) {
    EXPECT_EQ(provider.icon(QFileInfo(write(name))).cacheKey(), file) << name.toStdString();
  }
  EXPECT_EQ(provider.icon(QFileIconProvider::File).cacheKey(), file);
  QDir(tempDir.path()).mkdir(QStringLiteral("x"));
  QDir(tempDir.path()).mkdir(QStringLiteral("y"));
  const qint64 folder = provider.icon(QFileInfo(path(QStringLiteral("x")))).cacheKey();
  EXPECT_EQ(provider.icon(QFileInfo(path(QStringLiteral("y")))).cacheKey(), folder);
  EXPECT_EQ(provider.icon(QFileIconProvider::Folder).cacheKey(), folder);
  EXPECT_NE(folder, file);
}

TEST_F(FileDialogViewTest, TheDialogListsInChineseColumnsWideEnoughAndKeysItsControls) {
  QWidget window;
  window.resize(1024, 700);
  window.show();
  write(QStringLiteral("trajectory.json"), QByteArray(38, 'x'));
  write(QStringLiteral("big.ply"), QByteArray(3 * 1024 * 1024 + 400 * 1024, 'p'));
  QDir(tempDir.path()).mkdir(QStringLiteral("exports"));
  platform::rememberFileDialogFolder(path(QStringLiteral("x")));

  QCoro::Task<std::optional<QString>> answer =
      platform::DesktopOpenFileDialog().openFile(&window, {QStringLiteral("导入轨迹"), {}});
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
    }
    return dialog != nullptr;
  }));
  // Large enough for its columns, within the window.
  EXPECT_LE(dialog->width(), window.width());
  EXPECT_LE(dialog->height(), window.height());
  EXPECT_GE(dialog->width(), 760);

  auto* tree = dialog->findChild<QTreeView*>();
  auto* model = dialog->findChild<QFileSystemModel*>();
  ASSERT_TRUE(tree && model);
  const QModelIndex root = model->index(tempDir.path());
  const auto row = [&](const QString& name) { return model->index(path(name)); };
  ASSERT_TRUE(waitUntil([&] {
    return row(QStringLiteral("big.ply")).isValid() && !model->index(row(QStringLiteral("big.ply")).row(), 2, root).data().toString().isEmpty();
  }));
  // What each cell shows, as its column's delegate draws it: the text it hands to the style.
  CellTextStyle cellStyle;
  QWidget painted;
  painted.setStyle(&cellStyle);
  const auto shown = [&](const QString& name, int column) {
    const QModelIndex index = model->index(row(name).row(), column, root);
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.rect = QRect(0, 0, 240, 24);
    option.widget = &painted;
    QImage canvas(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    cellStyle.text.reset();
    tree->itemDelegateForIndex(index)->paint(&painter, option, index);
    return cellStyle.text.value_or(QStringLiteral("(not drawn)"));
  };
  EXPECT_EQ(shown(QStringLiteral("trajectory.json"), 1), QStringLiteral("38 字节"));
  EXPECT_EQ(shown(QStringLiteral("big.ply"), 1), QStringLiteral("3.4 MB"));
  EXPECT_EQ(shown(QStringLiteral("exports"), 1), QString());
  EXPECT_EQ(shown(QStringLiteral("trajectory.json"), 2), QStringLiteral("JSON 文件"));
  EXPECT_EQ(shown(QStringLiteral("exports"), 2), QStringLiteral("文件夹"));
  const QString modified = QFileInfo(path(QStringLiteral("big.ply"))).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  EXPECT_EQ(shown(QStringLiteral("big.ply"), 3), modified);
  // Each column at least as wide as what it shows, with room to spare.
  const QFontMetrics metrics(tree->font());
  for (const auto& [column, name] : {std::pair{1, QStringLiteral("big.ply")}, std::pair{2, QStringLiteral("trajectory.json")},
                                     std::pair{2, QStringLiteral("exports")}, std::pair{3, QStringLiteral("big.ply")}}) {
    EXPECT_GE(tree->header()->sectionSize(column), metrics.horizontalAdvance(shown(name, column)) + 12)
        << column << " " << shown(name, column).toStdString();
  }

  // Its controls carry keys, the field and the drop-downs a name from their captions.
  for (const char* key : {"file-dialog.look-in", "file-dialog.back", "file-dialog.forward", "file-dialog.parent",
                          "file-dialog.new-folder", "file-dialog.list-mode", "file-dialog.detail-mode", "file-dialog.name",
                          "file-dialog.type", "file-dialog.accept", "file-dialog.cancel"}) {
    EXPECT_NE(dialog->findChild<QWidget*>(QLatin1String(key)), nullptr) << key;
  }
  const QString caption = dialog->findChild<QLineEdit*>(QStringLiteral("file-dialog.name"))->accessibleName();
  EXPECT_FALSE(caption.isEmpty());
  EXPECT_FALSE(caption.contains(QLatin1Char('&'))) << caption.toStdString();
  dialog->reject();
  EXPECT_FALSE(runTask(std::move(answer)).has_value());
  platform::forgetFileDialogFolder();
}

}  // namespace
