#pragma once

#include <QString>
#include <QWidget>

namespace core {

// A marker around a pinch-zoomable view (the 3D view's viewport): a gesture area below it that
// handles scaling is reported under `controlId` ("3d.viewport.pinch"). Shows its child filling
// it; changing it notifies nothing below.
class GuiDiagnosticsScaleScope : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kViewportPinchId = QStringLiteral("3d.viewport.pinch");

  GuiDiagnosticsScaleScope(QString controlId, QWidget* child, QWidget* parent = nullptr);

  const QString& controlId() const { return controlId_; }
  QWidget* child() const { return child_; }

 private:
  QString controlId_;
  QWidget* child_;
};

}  // namespace core
