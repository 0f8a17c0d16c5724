#pragma once

// A square icon button of the shell's bars (update check, refresh): the glyph on a small inset
// box that shrinks slightly while pressed. While busy it shows a spinner instead of its glyph and
// does not react.

#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/shell_tappable.h"

#include <functional>

class LumaverilSpinner;

class ShellIconButton : public ShellTappable {
  Q_OBJECT

 public:
  ShellIconButton(ShellGlyph glyph, double size, const QString& key, const QString& tooltip,
                  std::function<void()> onTap, QWidget* parent = nullptr);

  ShellGlyph glyph() const { return glyph_; }
  bool isBusy() const { return busy_; }
  // Busy: a spinner replaces the glyph and taps are ignored.
  void setBusy(bool busy);
  LumaverilSpinner* spinner() const { return spinner_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ShellGlyph glyph_;
  double size_;
  bool busy_ = false;
  LumaverilSpinner* spinner_ = nullptr;
};

// A shell glyph on its own, in the muted text colour (chip icons, drag handles).
class ShellGlyphMark : public QWidget {
  Q_OBJECT

 public:
  ShellGlyphMark(ShellGlyph glyph, double size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ShellGlyph glyph_;
};
