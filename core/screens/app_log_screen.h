#pragma once

// The application log page (the shell's "logs" tab): the log newest first with level, module and
// keyword filters, a counter of shown and all entries, and the actions that copy or export what
// is shown (oldest first) and clear the whole log. Every notice of the page is a diagnostic toast
// of the family "logs.notice". The filters live as long as the page: leaving the tab ends them.
// It needs no connected arm.

#include "core/models/app_log_entry.h"
#include "core/theme/lumaveril_theme_tokens.h"
#include "core/widgets/shell/shell_page.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class LumaverilDialogButton;
class LumaverilSpinner;

namespace platform {
class ProviderContainer;
}

// One log line (`_LogEntryRow`): time, level dot and code, category and message in four columns
// (or, compact, the first three wrapping above the message), and, for an entry with details, a
// chevron that expands the "key: value" lines. Error and critical entries start expanded. Its
// key is "logs.item.<id>.details". Message and details are selectable.
class AppLogEntryRow : public QWidget {
  Q_OBJECT

 public:
  // Column widths of the wide layout (the page's column header uses them too).
  static constexpr int kTimeWidth = 98;
  static constexpr int kLevelWidth = 104;
  static constexpr int kCategoryWidth = 122;
  static constexpr int kSidePadding = 12;

  AppLogEntryRow(core::AppLogEntry entry, bool compact, QWidget* parent = nullptr);

  const core::AppLogEntry& entry() const { return entry_; }
  bool isCompact() const { return compact_; }
  void setCompact(bool compact);
  bool hasChevron() const { return !entry_.details.empty(); }
  bool isExpanded() const { return expanded_; }
  // Expands or folds the details (nothing for an entry without details).
  void setExpanded(bool expanded);
  // The first divider is left out.
  void setDividerAbove(bool divider);
  QLabel* messageLabel() const { return message_; }
  QLabel* detailsLabel() const { return details_; }  // none without details

  // "09:05:03.007": the local time's hours, minutes, seconds and milliseconds.
  static QString formatTime(qint64 timestampMicros);
  // The colour of a level: debug muted, info success, warning warning, error and critical danger.
  static QColor levelColor(const LumaverilThemeTokens& tokens, core::AppLogLevel level);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 signals:
  void heightChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Geometry {
    QRectF message;
    QRectF details;  // the inset box around the details text (empty while folded)
    int height = 0;
    // Compact: where time, level and category stand.
    QPointF time, level, category;
    int firstLines = 1;
  };
  // Measures the labels at `width`; measuring a label asks it to repaint, so a paint uses the
  // geometry last placed instead.
  Geometry geometryFor(int width) const;
  void place();
  void restyle();

  core::AppLogEntry entry_;
  bool compact_;
  bool expanded_;
  bool dividerAbove_ = false;
  // The height at the width last asked for (the list asks for every row after each change).
  mutable int cachedWidth_ = -1;
  mutable int cachedHeight_ = 0;
  // What place() laid out, at its width.
  Geometry placed_;
  int placedWidth_ = -1;
  QLabel* message_ = nullptr;
  QLabel* details_ = nullptr;
};

class AppLogRows;

class AppLogScreen : public ShellPage {
  Q_OBJECT

 public:
  static const QString kNoticeFamily;  // "logs.notice"
  // Item data role of the level and module options that holds each option's component key.
  static constexpr int kOptionKeyRole = Qt::UserRole + 1;

  explicit AppLogScreen(QWidget* parent = nullptr);
  ~AppLogScreen() override;

  // What the last build worked out.
  const std::vector<core::AppLogEntry>& entries() const { return entries_; }   // oldest first
  const std::vector<core::AppLogEntry>& filteredEntries() const { return filtered_; }  // oldest first
  std::vector<core::AppLogEntry> shownEntries() const;                           // newest first
  const QStringList& modules() const { return modules_; }
  std::optional<core::AppLogLevel> selectedLevel() const { return level_; }
  std::optional<QString> selectedModule() const { return module_; }  // stored, also when not in effect
  bool isCompactLayout() const { return compact_; }
  bool isLoading() const { return loading_; }
  // The counter ("3/12": shown, all) and the note below the toolbar (with the log file's path).
  QString countText() const;
  QString noteText() const;
  // The row of an entry while it is shown.
  AppLogEntryRow* rowFor(const QString& entryId) const;

  // The entries that pass the selected level, the module (when given) and the search text
  // trimmed and lower-cased, in their order.
  std::vector<core::AppLogEntry> filtered(const std::vector<core::AppLogEntry>& entries,
                                          const std::optional<QString>& module) const;

  // The actions behind "复制", "导出" and "清空"; each reports its outcome as a notice and raises
  // nothing.
  QCoro::Task<void> copy(std::vector<core::AppLogEntry> entries);
  QCoro::Task<void> exportEntries(std::vector<core::AppLogEntry> entries);
  QCoro::Task<void> clear();

  // Closes the notices shown and shows `text` in its tone.
  void showMessage(const QString& text);
  // Danger for a text with "失败", success for "已复制" or "已导出", else neutral.
  static LumaverilTone messageTone(const QString& text);
  // The page exists, is shown and no dialog is open over it.
  bool isActive() const;

 protected:
  void safeAreaChanged() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void syncModuleOptions();
  void applyMargins();
  bool windowIsCompact() const;

  platform::ProviderContainer& container_;
  std::vector<core::AppLogEntry> entries_;
  bool loading_ = true;
  std::optional<core::AppLogLevel> level_;
  std::optional<QString> module_;
  QStringList modules_;
  std::vector<core::AppLogEntry> filtered_;
  bool compact_ = false;

  QWidget* count_ = nullptr;
  QLineEdit* search_ = nullptr;
  QComboBox* levelBox_ = nullptr;
  QComboBox* moduleBox_ = nullptr;
  LumaverilDialogButton* copyButton_ = nullptr;
  LumaverilDialogButton* exportButton_ = nullptr;
  LumaverilDialogButton* clearButton_ = nullptr;
  QWidget* note_ = nullptr;
  QWidget* columns_ = nullptr;
  LumaverilSpinner* spinner_ = nullptr;
  QWidget* loadingBox_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  AppLogRows* rows_ = nullptr;
  QWidget* empty_ = nullptr;
  bool syncingOptions_ = false;
};
