#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// A scroll view whose preferred height is its content's, so that the frame is as high as its
// content until it reaches its maximum height.
class BodyScrollArea : public QScrollArea {
 public:
  explicit BodyScrollArea(QWidget* body) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);  // scrolled by wheel and by its bar, not a tab stop
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setWidget(body);
    body->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    QWidget* body = widget();
    if (body == nullptr) return 0;
    return body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
  }
  QSize sizeHint() const override {
    QWidget* body = widget();
    return body != nullptr ? body->sizeHint() : QSize();
  }
  QSize minimumSizeHint() const override { return QSize(0, 24); }

 protected:
  // The bar appears only when the body does not fit at the full width. Left to itself, a bar
  // shown while the view was briefly too short narrows the body, the narrower body wraps into
  // more lines than the frame made room for, and the bar stays for good.
  // Before the base class lays out its bars for the new size (also for the resize that a hidden
  // view receives when it is shown).
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Resize) syncScrollBar();
    return QScrollArea::event(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) syncScrollBar();
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  void syncScrollBar() {
    if (widget() == nullptr) return;
    const int fullWidth = width() - 2 * frameWidth();
    const Qt::ScrollBarPolicy policy =
        heightForWidth(fullWidth) <= height() - 2 * frameWidth() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
  }
};

class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), lvTokens(this).border);
  }
};

class ToneBadge : public QWidget {
 public:
  ToneBadge(LumaverilTone tone, QWidget* parent) : QWidget(parent), tone_(tone) { setFixedSize(26, 26); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(lumaverilToneSoftColor(t, tone_));
    p.drawRoundedRect(QRectF(rect()), 7, 7);
    paintLumaverilToneIcon(p, tone_, QRectF(5.5, 5.5, 15, 15), lumaverilToneColor(t, tone_));
  }

 private:
  LumaverilTone tone_;
};

LumaverilGlassSurfaceOptions modalSurfaceOptions() {
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::modalSolid;
  options.blurSigma = 28;
  return options;
}

}  // namespace

LumaverilDialogFrame::LumaverilDialogFrame(FrameOptions options, QWidget* parent)
    : LumaverilGlassSurface(nullptr, modalSurfaceOptions(), parent),
      frame_(std::move(options)) {
  if (!frame_.key.isEmpty()) setObjectName(frame_.key);
  auto* column = new QWidget(this);
  column->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  // Header.
  auto* header = new QWidget(column);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(22, 20, 22, frame_.dividers ? 14 : 12);
  h->setSpacing(0);
  QWidget* leading = frame_.leading;
  if (leading == nullptr && frame_.showToneIcon) leading = badge_ = new ToneBadge(frame_.tone, header);
  if (leading != nullptr) {
    h->addWidget(leading, 0, Qt::AlignTop);
    h->addSpacing(10);
  }
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  auto* title = new LumaverilParagraph(frame_.title, lumaverilFont(16, QFont::DemiBold, -0.2),
                                       LumaverilLabel::primary(), 1.3, header);
  titles->addWidget(title);
  if (frame_.subtitle && !frame_.subtitle->isEmpty()) {
    titles->addSpacing(3);
    const LumaverilTextStyle mono = lumaverilMonoStyle(QColor(), 12, QFont::Normal);
    titles->addWidget(new LumaverilParagraph(*frame_.subtitle, mono.font, LumaverilLabel::muted(), 1.3, header));
  }
  h->addLayout(titles, 1);
  if (frame_.trailing != nullptr) {
    h->addSpacing(12);
    h->addWidget(frame_.trailing, 0, Qt::AlignTop);
  }
  v->addWidget(header);

  auto addDivider = [&] {
    auto* d = new Divider(column);
    dividers_.append(d);
    v->addWidget(d);
  };
  if (frame_.dividers) addDivider();

  // Footer (built first: the body's bottom padding depends on it).
  const bool footer = !frame_.actions.isEmpty() || frame_.footerButton != nullptr || frame_.footerLeading != nullptr;

  // Body.
  QWidget* body = frame_.body != nullptr ? frame_.body : new QWidget();
  if (auto* already = qobject_cast<QAbstractScrollArea*>(body)) {
    scroll_ = already;
  } else {
    scroll_ = new BodyScrollArea(body);
  }
  auto* bodyBox = new QWidget(column);
  auto* bodyLayout = new QVBoxLayout(bodyBox);
  bodyLayout->setContentsMargins(22, frame_.dividers ? 16 : 2, 22, footer ? (frame_.dividers ? 16 : 18) : 22);
  bodyLayout->addWidget(scroll_);
  v->addWidget(bodyBox, 1);

  if (footer) {
    if (frame_.dividers) addDivider();
    footer_ = new QWidget(column);
    auto* f = new QHBoxLayout(footer_);
    f->setContentsMargins(22, frame_.dividers ? 12 : 0, 22, 18);
    f->setSpacing(0);
    QWidget* left = frame_.footerButton != nullptr ? static_cast<QWidget*>(frame_.footerButton) : frame_.footerLeading;
    if (frame_.footerButton != nullptr && frame_.footerLeading != nullptr) {
      // The footer button wins; the unused component is ours to dispose of.
      frame_.footerLeading->setParent(this);
      frame_.footerLeading->hide();
      frame_.footerLeading->deleteLater();
      frame_.footerLeading = nullptr;
    }
    if (left != nullptr) f->addWidget(left, frame_.footerButton != nullptr ? 0 : 1, Qt::AlignVCenter);
    if (!frame_.actions.isEmpty()) {
      if (left != nullptr) f->addSpacing(12);
      auto* bar = new QWidget(footer_);
      auto* wrap = new LumaverilWrapLayout(bar, 8, LumaverilWrapLayout::Alignment::end);
      for (QWidget* action : frame_.actions) wrap->addWidget(action);
      QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      policy.setHeightForWidth(true);
      bar->setSizePolicy(policy);
      f->addWidget(bar, 1);
    } else if (left == nullptr || frame_.footerButton != nullptr) {
      f->addStretch(1);
    }
    v->addWidget(footer_);
  }

  setChild(column);
  setMaximumWidth(static_cast<int>(frame_.maxWidth));
  if (frame_.maxHeight) setMaximumHeight(static_cast<int>(*frame_.maxHeight));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int LumaverilDialogFrame::dividerCount() const { return dividers_.size(); }

int LumaverilDialogFrame::bodyBottomPadding() const {
  if (footer_ == nullptr) return 22;
  return frame_.dividers ? 16 : 18;
}

QSize LumaverilDialogFrame::sizeHint() const {
  const int w = static_cast<int>(frame_.maxWidth);
  return QSize(w, heightForWidth(w));
}

int LumaverilDialogFrame::heightForWidth(int width) const {
  // Through the surface's own layout, which keeps the width within this frame's limits.
  if (layout() == nullptr) return 0;
  int h = layout()->totalHeightForWidth(width);
  if (frame_.maxHeight) h = std::min(h, static_cast<int>(*frame_.maxHeight));
  return h;
}

void LumaverilDialogFrame::paintEvent(QPaintEvent* event) {
  LumaverilGlassSurface::paintEvent(event);
  const LumaverilThemeTokens& t = tokens();
  if (!t.isDark()) return;
  // Dark dialogs catch a faint light along their top edge.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipPath(shapePath());
  p.setPen(QPen(lumaverilWithAlpha(t.glassHighlight, 0.7), 1));
  p.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
}

QWidget* lumaverilDialogMessage(const QString& text, QWidget* parent) {
  return new LumaverilParagraph(text, lumaverilFont(13.5), LumaverilLabel::secondary(), 1.5, parent);
}

void lumaverilDialogBodyChanged(QWidget* inside) {
  // Every size cached on the way up (the body's scroll view keeps its own) is dropped.
  for (QWidget* widget = inside; widget != nullptr; widget = widget->parentWidget()) {
    if (widget->layout() != nullptr) widget->layout()->invalidate();
    widget->updateGeometry();
    if (auto* frame = qobject_cast<LumaverilDialogFrame*>(widget)) {
      QCoreApplication::postEvent(frame, new QEvent(QEvent::LayoutRequest));
      return;
    }
  }
}
