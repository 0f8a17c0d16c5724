/*
 * Lays out a heading as a text widget that takes the stretch beside an optional trailing widget.
 * The outer label holds the text, prominence and font choice; the inner part reads them through
 * its owner pointer whenever it measures or paints, so a change must be followed by a geometry
 * update and a repaint of that part.
 */
#include "core/widgets/lumaveril/lumaveril_section_label.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>

class LumaverilSectionLabel::TextPart : public QWidget {
 public:
  explicit TextPart(LumaverilSectionLabel* owner) : QWidget(owner), owner_(owner) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  // Cuts the text to the present width on each call. Painting and shownText() both come through
  // here, so the reported text matches the drawn one.
  QString shown() const {
    QFontMetricsF metrics(owner_->textFont());
    return metrics.elidedText(owner_->text_, Qt::ElideRight, width());
  }

  QSize sizeHint() const override {
    QFontMetricsF metrics(owner_->textFont());
    // Rounded up: a width of 71 for an advance of 71.3 would already bring the ellipsis.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(owner_->text_))),
            static_cast<int>(std::ceil(metrics.height()))};
  }
  // Zero width lets the layout squeeze the text while the line keeps its full height.
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(owner_->textFont());
    painter.setPen(owner_->prominent_ ? tokens.textPrimary : tokens.textSecondary);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown());
  }

 private:
  LumaverilSectionLabel* owner_;
};

LumaverilSectionLabel::LumaverilSectionLabel(const QString& text, QWidget* trailing, bool prominent,
                                             std::optional<double> fontSize, QWidget* parent)
    : QWidget(parent), text_(text), trailing_(trailing), prominent_(prominent), fontSize_(fontSize) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(text);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  textPart_ = new TextPart(this);
  layout->addWidget(textPart_, 1);
  if (trailing_ != nullptr) {
    // Fixed and without stretch, the trailing widget keeps its hinted width and the text gives way
    // first.
    trailing_->setSizePolicy(QSizePolicy::Fixed, trailing_->sizePolicy().verticalPolicy());
    layout->addWidget(trailing_, 0, Qt::AlignVCenter);
  }
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  lumaverilRepaintOnThemeChange(textPart_);
}

void LumaverilSectionLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  // The size hint depends on the text, and a new text of the same size would cause no repaint by
  // itself.
  textPart_->updateGeometry();
  textPart_->update();
}

QFont LumaverilSectionLabel::textFont() const {
  if (prominent_) return lumaverilFont(fontSize_.value_or(14.5), QFont::DemiBold, -0.15);
  return lumaverilFont(fontSize_.value_or(11.5), QFont::DemiBold, 0.6);
}

QString LumaverilSectionLabel::shownText() const { return textPart_->shown(); }

QSize LumaverilSectionLabel::sizeHint() const { return QWidget::sizeHint(); }
QSize LumaverilSectionLabel::minimumSizeHint() const { return QWidget::minimumSizeHint(); }
