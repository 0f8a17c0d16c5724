#pragma once

// The interactive (gizmo) control page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class InteractiveControlScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit InteractiveControlScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.interaction"), QStringLiteral("交互控制"), QStringLiteral("在三维视图中拖动目标来移动机械臂"), parent) {}
};
