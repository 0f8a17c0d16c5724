#pragma once

// A full-width box on the inset fill (neutral) or a tone's soft fill, with a faint outline.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QMargins>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

struct LumaverilInsetBoxOptions {
  QMargins padding{12, 10, 12, 10};
  double radius = 10;
  LumaverilTone tone = LumaverilTone::neutral;
};

class LumaverilInsetBox : public QWidget {
  Q_OBJECT

 public:
  using Options = LumaverilInsetBoxOptions;

  explicit LumaverilInsetBox(QWidget* child = nullptr, Options options = {}, QWidget* parent = nullptr);

  void setChild(QWidget* child);
  QWidget* child() const { return child_; }
  const Options& options() const { return options_; }

  QColor fillColor() const;
  QColor borderColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Options options_;
  QVBoxLayout* layout_;
  QPointer<QWidget> child_;
};
