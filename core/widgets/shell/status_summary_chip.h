#pragma once

// One summary chip of the shell's status bar: a status dot or an icon, the value on one line in
// the figures style (cut with an ellipsis at a maximum width), on a small rounded inset box.
// With a tap action the chip reacts to hover and press (it shrinks to 0.965 while pressed).

#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/shell_tappable.h"

#include <QFont>
#include <QString>

#include <functional>
#include <optional>

class LumaverilPulseDot;

// One line of text in a fixed font and a token colour, cut with an ellipsis when it does not
// fit (at most `maxWidth` wide when one is given).
class ShellElidedText : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  using ColorRole = std::function<QColor(const class LumaverilThemeTokens&)>;

  ShellElidedText(const QString& text, QFont font, ColorRole color, std::optional<double> maxWidth = std::nullopt,
                  QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  void setMaxWidth(std::optional<double> maxWidth);
  // The text as painted now (elided to the widget's width).
  QString shownText() const;
  QColor currentColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  ColorRole color_;
  std::optional<double> maxWidth_;
  double lineHeight_ = 1.15;
};

struct StatusSummaryChipConfig {
  ShellGlyph icon = ShellGlyph::link;
  QString tapKey;    // component key of the tap target (used only with a tap action)
  QString valueKey;  // component key of the value text
  QString label;     // "设备", "连接", "开发者", "网络", "速度", "画面"
  QString value;
  QString tooltip;
  bool showIcon = false;
  std::function<void()> onTap;
  std::optional<double> maxWidth;
};

class StatusSummaryChip : public ShellTappable {
  Q_OBJECT

 public:
  static constexpr double kPressedScale = 0.965;
  static constexpr double kDotSize = 6.5;
  static constexpr double kIconSize = 13.5;

  enum class Indicator { none, pulsingDot, stillDot, icon };

  explicit StatusSummaryChip(StatusSummaryChipConfig config, QWidget* parent = nullptr);

  const StatusSummaryChipConfig& config() const { return config_; }
  // Replaces the value (the indicator follows it).
  void setValue(const QString& value, const QString& tooltip);
  void setMaxWidth(std::optional<double> maxWidth);
  // Replaces the tap action; with none the chip does not react and drops its tap key.
  void setTapAction(std::function<void()> onTap);
  bool isTappable() const { return static_cast<bool>(config_.onTap); }

  // What stands before the value, by label and value.
  static Indicator indicatorFor(const QString& label, const QString& value, bool showIcon);
  Indicator indicator() const { return indicatorFor(config_.label, config_.value, config_.showIcon); }
  // The dot's colour for the current tokens (none without a dot).
  std::optional<QColor> dotColor() const;
  LumaverilPulseDot* dot() const { return dot_; }
  ShellElidedText* valueText() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void sync();

  StatusSummaryChipConfig config_;
  QWidget* iconBox_ = nullptr;
  LumaverilPulseDot* dot_ = nullptr;
  QWidget* label_ = nullptr;
  ShellElidedText* value_ = nullptr;
};
