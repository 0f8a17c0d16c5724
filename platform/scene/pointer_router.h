#pragma once

// The mouse input of one 3D view's input widget, handed to every control that listens, in the
// order the controls subscribed (the target gizmo before the orbit controls, so a press on a
// handle starts the gizmo's drag, which switches the orbit controls off before they see it).
// Delivered: mouse press, move, release and double click, wheel, and the widget's hide. While
// anyone listens, the mouse and wheel events end here (accepted, so the widget keeps the mouse
// during a drag); the hide goes on to the widget.

#include "platform/async/broadcast_stream.h"

#include <QObject>

class QEvent;
class QWidget;

namespace platform::scene {

class PointerRouter : public QObject {
  Q_OBJECT
 public:
  // The widget's router, made on first use and owned by the widget.
  static PointerRouter& of(QWidget* widget);

  QWidget* widget() const;
  platform::BroadcastStream<QEvent*>& events() noexcept { return events_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit PointerRouter(QWidget* widget);
  platform::BroadcastStream<QEvent*> events_;
};

}  // namespace platform::scene
