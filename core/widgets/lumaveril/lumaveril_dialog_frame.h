#pragma once

// The body of every dialog: a solid modal surface with a header (tone badge or leading
// component, title, monospaced subtitle, trailing component), an optional divider, a body that
// scrolls when the frame reaches its maximum height, and a footer of right-aligned buttons that
// wrap onto further rows (8 apart), with an optional footer button or component on its left.

#include "core/widgets/lumaveril/lumaveril_glass_surface.h"

#include <QList>
#include <QString>

#include <optional>

class LumaverilDialogButton;
class QAbstractScrollArea;

struct LumaverilDialogFrameOptions {
  QString title;
  std::optional<QString> subtitle;
  QWidget* trailing = nullptr;
  QWidget* leading = nullptr;  // replaces the tone badge
  LumaverilTone tone = LumaverilTone::neutral;
  bool showToneIcon = false;
  QWidget* body = nullptr;
  QWidget* footerLeading = nullptr;
  LumaverilDialogButton* footerButton = nullptr;  // wins over footerLeading
  QList<QWidget*> actions;
  double maxWidth = 420;
  std::optional<double> maxHeight;
  bool dividers = false;
  QString key;  // component key (objectName)
};

class LumaverilDialogFrame : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  using FrameOptions = LumaverilDialogFrameOptions;

  explicit LumaverilDialogFrame(FrameOptions options, QWidget* parent = nullptr);

  const FrameOptions& frameOptions() const { return frame_; }
  bool hasFooter() const { return footer_ != nullptr; }
  bool hasToneBadge() const { return badge_ != nullptr; }
  int dividerCount() const;
  // Padding below the body: 22 without a footer; with one, 16 with dividers, else 18.
  int bodyBottomPadding() const;
  // The scroll view that holds the body (the body itself when it already is one).
  QAbstractScrollArea* bodyScrollArea() const { return scroll_; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FrameOptions frame_;
  QWidget* badge_ = nullptr;
  QWidget* footer_ = nullptr;
  QAbstractScrollArea* scroll_ = nullptr;
  QList<QWidget*> dividers_;
};

// A wrapped dialog text: 13.5 points, line height 1.5, secondary colour (the usual body of a
// confirmation or notice).
QWidget* lumaverilDialogMessage(const QString& text, QWidget* parent = nullptr);

// Tells the dialog frame around `inside` (a widget of its body) that the body's content changed
// size (rows shown or hidden), so that the open dialog grows or shrinks to fit.
void lumaverilDialogBodyChanged(QWidget* inside);
