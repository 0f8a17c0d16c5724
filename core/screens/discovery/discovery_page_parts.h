#pragma once

// Building blocks of the connection page that its views share: icon buttons, the task switcher's
// segments, the flow section, the empty state, the info banner, the guide steps and the chip of an
// arm slot without a connection. All are painted from the theme's tokens.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

enum class DiscoveryIcon {
  refresh,
  swap,
  antenna,
  wifi,
  wifiSearch,
  checkCircle,
  info,
  robotArm,
  star,
  starFilled,
  tune,
  edit,
  history,
  chip,
  chevronDown,
  chevronUp,
  firmware,
  link
};

class QScrollArea;

// A scroll area named `key` around `content`, vertical only, showing what lies behind it.
QScrollArea* transparentScroll(const QString& key, QWidget* content);

// A widget of `size` × `size` showing `icon` in a token colour.
QWidget* buildDiscoveryIconWidget(DiscoveryIcon icon, int size, std::function<QColor(const LumaverilThemeTokens&)> color);
// The same for an icon of another painter.
QWidget* buildDiscoveryIconWidget(std::function<void(QPainter&, const QRectF&, const QColor&)> paint, int size,
                                  std::function<QColor(const LumaverilThemeTokens&)> color);

// Paints `icon` fitted into `box` in `color`.
void paintDiscoveryIcon(QPainter& painter, DiscoveryIcon icon, const QRectF& box, const QColor& color);

// A button with an icon and a label: outlined (border, transparent), filled (action colour) or
// tonal (inset fill, primary text).
class DiscoveryActionButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Style { outlined, filled, tonal };
  DiscoveryActionButton(Style style, DiscoveryIcon icon, const QString& label, std::function<void()> onPressed,
                        QWidget* parent = nullptr);
  Style style() const { return style_; }
  DiscoveryIcon icon() const { return icon_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Style style_;
  DiscoveryIcon icon_;
};

// One segment of the task switcher; the selected one is drawn inverted. Its label ends in an
// ellipsis when the segment is too narrow.
class DiscoveryTaskToggle : public QAbstractButton {
  Q_OBJECT

 public:
  DiscoveryTaskToggle(const QString& key, DiscoveryIcon icon, bool selected, std::function<void()> onTap,
                      const QString& label, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DiscoveryIcon icon_;
  bool selected_;
};

// The framed row that holds the task switcher's two segments.
class DiscoveryTaskSwitcherFrame : public QWidget {
  Q_OBJECT

 public:
  explicit DiscoveryTaskSwitcherFrame(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

struct DiscoveryFlowSectionInput {
  QString title;
  QString subtitle;
  QWidget* body = nullptr;
  QString alternateLabel;
  QString alternateKey;
  std::function<void()> onAlternate;
  QString refreshLabel;
  QString refreshKey;
  std::function<void()> onRefresh;
  QWidget* headerTrailing = nullptr;  // wide layout: the task switcher
  bool scrollableBody = false;        // narrow layout: the section takes its natural height
};

// A clean card: the header (title over subtitle; with a trailing element, that element and an
// outlined refresh button follow the title; without, the outlined alternate and filled refresh
// buttons go below it), a divider and the body.
QWidget* buildDiscoveryFlowSection(const DiscoveryFlowSectionInput& input);

// The empty or waiting state of a view body: symbol, title, message and a centred row of actions,
// at least as tall as the room it is given, scrolling when it needs more.
QWidget* buildDiscoveryFlowEmptyState(const QString& message, QWidget* symbol, const QString& title,
                                      const std::vector<QWidget*>& actions = {});

// A one-line rounded banner: positive (success colours, check-circle) or neutral (inset, info).
QWidget* buildDiscoveryInfoBanner(bool positive, const QString& message);

// A numbered step of the connection guide.
QWidget* buildDiscoveryGuideStep(const QString& number, const QString& title, const QString& text);

// A disabled outlined button with the industrial-arm icon: an arm slot that has no connection.
QAbstractButton* buildUnavailableResourceChip(const QString& key, const QString& label);

// A square icon button (favourite, configuration, rename) with a tooltip; muted while disabled.
class DiscoveryIconButton : public QAbstractButton {
  Q_OBJECT

 public:
  DiscoveryIconButton(const QString& key, DiscoveryIcon icon, const QString& tooltip,
                      std::function<QColor(const LumaverilThemeTokens&)> color, std::function<void()> onPressed,
                      QWidget* parent = nullptr);
  DiscoveryIcon icon() const { return icon_; }
  QSize sizeHint() const override { return QSize(32, 32); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DiscoveryIcon icon_;
  std::function<QColor(const LumaverilThemeTokens&)> color_;
};

// The frame of a card in the controller list: a rounded box on the inset fill with a 1 px border,
// or a 1.5 px accent border when highlighted.
class DiscoveryCardFrame : public QWidget {
  Q_OBJECT

 public:
  explicit DiscoveryCardFrame(bool highlighted, QWidget* parent = nullptr);
  bool isHighlighted() const { return highlighted_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool highlighted_;
};
