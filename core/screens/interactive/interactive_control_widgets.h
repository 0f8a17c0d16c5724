#pragma once

// Pieces of the interactive page: its action buttons (filled, danger, outlined or selected, with a
// line icon that a spinner replaces while work runs) and the page's workspace sizes by width
// class.

#include "core/widgets/shell/control_app_shell_icons.h"

#include <QAbstractButton>
#include <QSizeF>

#include <functional>
#include <optional>

class LumaverilSpinner;

// Sizes that the page hands to its workspace: wide when the page is at least 1220 wide and 760
// high, compact below 980 wide, medium otherwise. The top inset includes the safe-area top.
struct InteractiveWorkspaceMetrics {
  double leftPanelWidth = 0;
  double rightPanelWidth = 0;
  double margin = 0;
  double topInset = 0;
  double bottomInset = 0;
  bool operator==(const InteractiveWorkspaceMetrics&) const = default;
};
InteractiveWorkspaceMetrics interactiveWorkspaceMetrics(const QSizeF& available, double safeAreaTop);

class InteractiveActionButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Look { primary, danger, outlined, selected };

  InteractiveActionButton(const QString& key, std::function<void()> onPressed, QWidget* parent = nullptr);

  // Label, look and icon (none: no icon); `working` shows a turning spinner in the icon's place.
  void present(const QString& label, Look look, std::optional<ShellGlyph> icon, bool working = false);
  Look look() const { return look_; }
  bool working() const { return working_; }
  QString label() const { return text(); }

  QColor foregroundColor() const;
  QColor backgroundColor() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRectF iconBox() const;
  void placeSpinner();

  Look look_ = Look::primary;
  std::optional<ShellGlyph> icon_;
  bool working_ = false;
  bool hovered_ = false;
  LumaverilSpinner* spinner_ = nullptr;
};
