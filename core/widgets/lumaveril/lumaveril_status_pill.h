#pragma once

// A small rounded label in a tone's soft fill with a faint outline, an optional dot in the
// tone colour, and the label in the tone colour (textSecondary for neutral).

#include "core/theme/lumaveril_theme_tokens.h"

#include <QFont>
#include <QWidget>

struct LumaverilStatusPillOptions {
  LumaverilTone tone = LumaverilTone::neutral;
  bool dot = false;
  bool mono = false;  // label in the figures style
};

class LumaverilStatusPill : public QWidget {
  Q_OBJECT

 public:
  using Options = LumaverilStatusPillOptions;

  explicit LumaverilStatusPill(const QString& label, Options options = {}, QWidget* parent = nullptr);

  QString label() const { return label_; }
  void setLabel(const QString& label);
  void setTone(LumaverilTone tone);
  const Options& options() const { return options_; }

  QColor fillColor() const;
  QColor borderColor() const;
  QColor labelColor() const;
  QFont labelFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  Options options_;
};
