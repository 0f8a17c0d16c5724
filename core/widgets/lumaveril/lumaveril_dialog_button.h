#pragma once

// The button of dialog footers and toolbars, in five variants (primary, outlined, ghost,
// accentText, danger). Without a callback it is disabled and muted. It shrinks slightly while
// pressed (to 0.968 in 55 ms, back in 115 ms; at once when animations are disabled).

#include <QAbstractButton>
#include <QColor>
#include <QFont>

#include <functional>

class QVariantAnimation;

// An icon drawn in the given colour inside the given square.
using LumaverilIconPainter = std::function<void(QPainter&, const QRectF&, const QColor&)>;

struct LumaverilDialogButtonPrimaryOptions {
  bool autofocus = false;
  bool compact = false;
  QString key;
  LumaverilIconPainter icon;  // none: the label alone
};

struct LumaverilDialogButtonIconOptions {
  bool compact = false;
  LumaverilIconPainter icon;
  QString key;
};

struct LumaverilDialogButtonKeyOptions {
  QString key;
};

class LumaverilDialogButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Variant { primary, outlined, ghost, accentText, danger };

  using PrimaryOptions = LumaverilDialogButtonPrimaryOptions;
  using IconOptions = LumaverilDialogButtonIconOptions;
  using KeyOptions = LumaverilDialogButtonKeyOptions;

  static LumaverilDialogButton* primary(const QString& label, std::function<void()> onPressed,
                                        PrimaryOptions options = {}, QWidget* parent = nullptr);
  static LumaverilDialogButton* outlined(const QString& label, std::function<void()> onPressed,
                                         IconOptions options = {}, QWidget* parent = nullptr);
  static LumaverilDialogButton* ghost(const QString& label, std::function<void()> onPressed,
                                      KeyOptions options = {}, QWidget* parent = nullptr);
  static LumaverilDialogButton* accentText(const QString& label, std::function<void()> onPressed,
                                           IconOptions options = {}, QWidget* parent = nullptr);
  static LumaverilDialogButton* danger(const QString& label, std::function<void()> onPressed,
                                       KeyOptions options = {}, QWidget* parent = nullptr);

  Variant variant() const { return variant_; }
  bool isCompact() const { return compact_; }
  bool hasAutofocus() const { return autofocus_; }
  QString label() const { return text(); }
  // Replaces the callback; none disables the button.
  void setOnPressed(std::function<void()> onPressed);

  // Colours of the current state (for the current theme).
  QColor foregroundColor() const;
  QColor backgroundColor() const;  // transparent for the text variants
  double currentScale() const { return scale_; }
  QFont labelFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  LumaverilDialogButton(Variant variant, const QString& label, std::function<void()> onPressed, bool compact,
                        bool autofocus, LumaverilIconPainter icon, const QString& key, QWidget* parent);
  void retarget();
  bool isFilled() const { return variant_ == Variant::primary || variant_ == Variant::danger; }

  Variant variant_;
  std::function<void()> onPressed_;
  bool compact_;
  bool autofocus_;
  bool autofocusDone_ = false;
  LumaverilIconPainter icon_;
  bool hovered_ = false;
  bool pressed_ = false;
  double scale_ = 1.0;
  double targetScale_ = 1.0;
  QVariantAnimation* animation_ = nullptr;
};
