#include "platform/desktop/file_dialog_view.h"

#include "platform/desktop/file_dialog_icon_provider.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// The columns of the dialog's file model.
enum Column { kNameColumn = 0, kSizeColumn = 1, kTypeColumn = 2, kDateColumn = 3 };

QString dateText(const QDateTime& time) {
  return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QString();
}

// Shows a size or a modification time in Chinese, from the file model's own values (sorting and
// the model's data are left as they are).
class ColumnTextDelegate final : public QStyledItemDelegate {
 public:
  ColumnTextDelegate(Column column, QObject* parent) : QStyledItemDelegate(parent), column_(column) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const auto* model = qobject_cast<const QFileSystemModel*>(index.model());
    if (model == nullptr) return;
    if (column_ == kSizeColumn) {
      option->text = model->isDir(index) ? QString() : fileDialogSizeText(model->size(index));
    } else if (column_ == kDateColumn) {
      option->text = dateText(model->lastModified(index));
    }
  }

 private:
  Column column_;
};

// A label's text without its mnemonic ("文件名称(&N)：" -> "文件名称").
QString captionOf(const QLabel* label) {
  if (label == nullptr) return {};
  QString text = label->text();
  text.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
  text.remove(QLatin1Char('&'));
  while (text.endsWith(QChar(0xFF1A)) || text.endsWith(QLatin1Char(':'))) text.chop(1);
  return text.trimmed();
}

template <typename T>
T* named(QFileDialog* dialog, const char* qtName) {
  return dialog->findChild<T*>(QLatin1String(qtName));
}

// Gives the control a component key, and a label where its caption stands beside it.
void key(QWidget* control, const char* componentKey, const QLabel* caption = nullptr) {
  if (control == nullptr) return;
  control->setObjectName(QLatin1String(componentKey));
  const QString name = captionOf(caption);
  if (!name.isEmpty()) control->setAccessibleName(name);
}

}  // namespace

QString fileDialogSizeText(std::int64_t bytes) {
  if (bytes < 1024) return QString::number(std::max<std::int64_t>(bytes, 0)) + QStringLiteral(" 字节");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // One decimal, rounded half away from zero; a value that rounds up to 1024 reads as one of
  // the next unit ("1.0 MB", not "1024.0 KB").
  double rounded = std::round(value * 10.0) / 10.0;
  if (rounded >= 1024.0 && unit < 3) {
    ++unit;
    rounded = std::round(value / 1024.0 * 10.0) / 10.0;
  }
  return QString::number(rounded, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

void prepareDesktopFileDialog(QFileDialog* dialog) {
  // The toolkit's own dialog, listing without opening what it lists (file_dialog_icon_provider.h).
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setIconProvider(&fileDialogIconProvider());

  // Keys and labels of its controls.
  key(named<QComboBox>(dialog, "lookInCombo"), "file-dialog.look-in", named<QLabel>(dialog, "lookInLabel"));
  key(named<QToolButton>(dialog, "backButton"), "file-dialog.back");
  key(named<QToolButton>(dialog, "forwardButton"), "file-dialog.forward");
  key(named<QToolButton>(dialog, "toParentButton"), "file-dialog.parent");
  key(named<QToolButton>(dialog, "newFolderButton"), "file-dialog.new-folder");
  key(named<QToolButton>(dialog, "listModeButton"), "file-dialog.list-mode");
  key(named<QToolButton>(dialog, "detailModeButton"), "file-dialog.detail-mode");
  key(named<QLineEdit>(dialog, "fileNameEdit"), "file-dialog.name", named<QLabel>(dialog, "fileNameLabel"));
  key(named<QComboBox>(dialog, "fileTypeCombo"), "file-dialog.type", named<QLabel>(dialog, "fileTypeLabel"));
  if (auto* buttons = named<QDialogButtonBox>(dialog, "buttonBox")) {
    QPushButton* accept = buttons->button(QDialogButtonBox::Open);
    if (accept == nullptr) accept = buttons->button(QDialogButtonBox::Save);
    key(accept, "file-dialog.accept");
    key(buttons->button(QDialogButtonBox::Cancel), "file-dialog.cancel");
  }

  // The detail columns: Chinese texts, each wide enough for what it holds.
  if (auto* tree = named<QTreeView>(dialog, "treeView")) {
    tree->setItemDelegateForColumn(kSizeColumn, new ColumnTextDelegate(kSizeColumn, tree));
    tree->setItemDelegateForColumn(kDateColumn, new ColumnTextDelegate(kDateColumn, tree));
    const QFontMetrics metrics(tree->font());
    const auto widest = [&metrics](const QStringList& texts) {
      int width = 0;
      for (const QString& text : texts) width = std::max(width, metrics.horizontalAdvance(text));
      return width;
    };
    // Room for the cell's margins and, in the header, the sort arrow.
    const int padding = 28;
    QHeaderView* header = tree->header();
    const QAbstractItemModel* model = tree->model();
    const auto headerText = [model](int column) {
      return model != nullptr ? model->headerData(column, Qt::Horizontal).toString() : QString();
    };
    header->setStretchLastSection(false);
    header->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    header->resizeSection(kSizeColumn,
                          padding + widest({fileDialogSizeText(1023 * 1024 + 1000), fileDialogSizeText(1023),
                                            headerText(kSizeColumn)}));
    QStringList types = FileDialogIconProvider::sampleTypeNames();
    types << headerText(kTypeColumn);
    header->resizeSection(kTypeColumn, padding + widest(types));
    header->resizeSection(kDateColumn,
                          padding + widest({QStringLiteral("2026-12-31 23:59"), headerText(kDateColumn)}));
  }

  // The side bar wide enough for its places' names.
  if (auto* splitter = named<QSplitter>(dialog, "splitter"); splitter != nullptr && splitter->count() == 2) {
    const int side = 150;
    splitter->setSizes({side, std::max(1, splitter->width() - side)});
  }

  // Large enough for the columns, within the window it opens over.
  const QWidget* over = dialog->parentWidget() != nullptr ? dialog->parentWidget()->window() : nullptr;
  QSize size(820, 520);
  if (over != nullptr) size = size.boundedTo(over->size() - QSize(48, 48));
  dialog->resize(size.expandedTo(dialog->minimumSizeHint()));
}

}  // namespace platform
