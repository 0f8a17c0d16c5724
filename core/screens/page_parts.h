#pragma once

// Pieces the feature pages pushed over the shell build their layouts from: the header's back
// button (a chevron with the tooltip "返回"), a titled card on a clean-card surface, an input
// with its label above it, and the line icons several pages use.

#include <QAbstractButton>
#include <QString>

class QPainter;
class QRectF;
class QVBoxLayout;
class QWidget;

enum class PageGlyph {
  chevronLeft,
  health,  // a pulse line
  focus,   // four corner brackets around a ring
  layers,  // three stacked plates
  target,  // two rings with a vertical cross line
};

// `glyph` in lines of `color`, inside the square centred in `box`.
void paintPageGlyph(QPainter& painter, PageGlyph glyph, const QRectF& box, const QColor& color);

class PageBackButton : public QAbstractButton {
 public:
  // `key`: the component key (object name).
  explicit PageBackButton(const QString& key, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A clean-card surface keyed `key`: the title (after `leading`, an icon, when given) above a
// column for the content, which `column` receives.
QWidget* pageCard(const QString& key, const QString& title, QVBoxLayout*& column, QWidget* leading = nullptr);

// `input` with `label` small above it.
QWidget* labelledInput(const QString& label, QWidget* input);
