/*
 * Places a single card over the scene, at a preferred offset or in a dock slot, and masks the
 * widget to the card so the rest stays open to the scene. Setters store their input and end in
 * relayout(), which measures the card, calls placeJointHud() when there are both a projection and
 * slots, and applies the result. Measured heights are cached until the card, its width or its
 * content changes, and the last placement is fed into the next decision.
 */
#include "core/widgets/arm_3d/joint_hud_positioner.h"

#include <QEvent>
#include <QRegion>

#include <algorithm>
#include <cmath>

JointHudPositioner::JointHudPositioner(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_NoSystemBackground);
  updateMask();
}

void JointHudPositioner::setCard(QWidget* card) {
  if (card_ == card) return;
  // The positioner owns its card: replacing it deletes the old one, and the sizes cached for it go
  // too.
  if (card_) delete card_.data();
  card_ = card;
  cardSize_.reset();
  heightsAt_.clear();
  lastPlacement_.reset();
  if (card_) {
    card_->setParent(this);
    card_->show();
  }
  relayout();
  updateMask();
}

void JointHudPositioner::updateMask() {
  // Only the card takes the pointer (and is drawn); the scene below gets the rest. An empty
  // region would mean no mask at all, so without a card a region outside the widget is used.
  const QRect card = card_ && card_->isVisibleTo(this) ? card_->geometry() : QRect();
  setMask(card.isEmpty() ? QRegion(-2, -2, 1, 1) : QRegion(card));
}

void JointHudPositioner::setSceneProjection(std::optional<std::vector<QRectF>> rects, bool moving) {
  projection_ = std::move(rects);
  moving_ = moving;
  relayout();
}

void JointHudPositioner::setLockedRect(std::optional<QRectF> rect) {
  lockedRect_ = rect;
  relayout();
}

void JointHudPositioner::setDockRect(std::optional<QRectF> rect) {
  setDockRects(rect ? std::vector<QRectF>{*rect} : std::vector<QRectF>{});
}

void JointHudPositioner::setDockRects(std::vector<QRectF> rects) {
  dockRects_ = std::move(rects);
  relayout();
}

void JointHudPositioner::setBounds(QRectF bounds) {
  if (bounds == bounds_) return;
  bounds_ = bounds;
  // A placement made for other bounds must not steer the next one.
  lastPlacement_.reset();
  relayout();
}

void JointHudPositioner::setPreferredOffset(QPointF offset) {
  if (offset == preferredOffset_) return;
  preferredOffset_ = offset;
  relayout();
}

void JointHudPositioner::setCardWidth(double width) {
  if (width == cardWidth_) return;
  cardWidth_ = width;
  lastPlacement_.reset();
  cardSize_.reset();
  heightsAt_.clear();
  relayout();
}

bool JointHudPositioner::event(QEvent* event) {
  // The card's content changed its size: measure it again.
  if (event->type() == QEvent::LayoutRequest && !layingOut_) {
    cardSize_.reset();
    heightsAt_.clear();
    relayout();
    return true;
  }
  return QWidget::event(event);
}

void JointHudPositioner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

int JointHudPositioner::heightAt(QWidget* card, int width) {
  const int hinted = card->hasHeightForWidth() ? card->heightForWidth(width) : card->sizeHint().height();
  return std::max(hinted, card->minimumHeight());
}

std::optional<QRectF> JointHudPositioner::dockSlot() {
  for (const QRectF& slot : dockRects_) {
    // Never wider than the slot: a card of 280 in a slot 250.7 wide is measured at 250.
    const int width = std::min(int(std::round(cardWidth_)), int(std::floor(slot.width())));
    if (width <= 0) continue;
    int height = 0;
    const auto known = std::find_if(heightsAt_.begin(), heightsAt_.end(), [width](const auto& e) { return e.first == width; });
    if (known != heightsAt_.end()) {
      height = known->second;
    } else {
      // At full width the height is already in cardSize_, which relayout() fills before calling
      // here.
      height = width == int(std::round(cardWidth_)) && cardSize_ ? int(cardSize_->height()) : heightAt(card_, width);
      heightsAt_.emplace_back(width, height);
    }
    if (height <= slot.height()) return QRectF(slot.topLeft(), QSizeF(width, height));
  }
  return std::nullopt;
}

void JointHudPositioner::relayout() {
  // The flag also stops event() from discarding the measurements while they are in use.
  if (!card_ || layingOut_) return;
  layingOut_ = true;
  if (!cardSize_) {
    const int width = int(std::round(cardWidth_));
    cardSize_ = QSizeF(width, heightAt(card_, width));
    ++measurements_;
  }
  const QRectF preferred(preferredOffset_, *cardSize_);
  core::JointHudPlacement placement{preferred, false};
  if (projection_ && !dockRects_.empty()) {
    std::vector<QRectF> obstacles;
    obstacles.reserve(projection_->size());
    const double w = width(), h = height();
    for (const QRectF& r : *projection_) {
      // Projected rectangles are fractions of this widget: a left edge of 0.25 in a width of 800
      // becomes 200.
      obstacles.emplace_back(QPointF(r.left() * w, r.top() * h), QPointF(r.right() * w, r.bottom() * h));
    }
    const std::optional<QRectF> slot = dockSlot();
    placement = core::placeJointHud(obstacles, slot ? *slot : preferred, lockedRect_, moving_, *cardSize_,
                                    preferredOffset_, lastPlacement_, bounds_);
    // Docked: whole in its slot; without a slot that holds it, at the preferred corner.
    if (placement.docked && !lockedRect_) placement = slot ? core::JointHudPlacement{*slot, true} : core::JointHudPlacement{preferred, false};
  }
  const int placedWidth = std::max(0, int(std::round(placement.rect.width())));
  // Measured again at the placed width, since text wrapped in a narrower card needs more height.
  const QRectF finalRect(placement.rect.topLeft(), QSizeF(placedWidth, heightAt(card_, placedWidth)));
  lastPlacement_ = core::JointHudPlacement{finalRect, placement.docked};
  card_->setGeometry(finalRect.toRect());
  // Must follow setGeometry(), because the mask is read from the card's geometry.
  updateMask();
  layingOut_ = false;
}
