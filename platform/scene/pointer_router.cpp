/*
 * An event filter on the widget turns its mouse and hide events into a stream, with one router per
 * widget.
 */
#include "platform/scene/pointer_router.h"

#include <QEvent>
#include <QWidget>

namespace platform::scene {

PointerRouter& PointerRouter::of(QWidget* widget) {
  // Only direct children count, since a nested widget's router could otherwise be taken for this
  // one.
  if (auto* existing = widget->findChild<PointerRouter*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
  return *new PointerRouter(widget);
}

PointerRouter::PointerRouter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }

QWidget* PointerRouter::widget() const { return static_cast<QWidget*>(parent()); }

bool PointerRouter::eventFilter(QObject* watched, QEvent* event) {
  if (watched != parent()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel: {
      if (!events_.hasListeners()) return false;
      event->accept();
      // Listeners receive Qt's own event object, to be read during the call and not kept.
      events_.add(event);
      return true;
    }
    case QEvent::Hide:
      events_.add(event);
      return false;
    default:
      return false;
  }
}

}  // namespace platform::scene
