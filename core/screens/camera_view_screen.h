#pragma once

// The end-camera page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class CameraViewScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit CameraViewScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.camera"), QStringLiteral("末端画面"), QStringLiteral("查看末端相机的实时画面"), parent) {}
};
