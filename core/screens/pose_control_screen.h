#pragma once

// The Cartesian pose control page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class PoseControlScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit PoseControlScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.pose"), QStringLiteral("姿态控制"), QStringLiteral("按末端的位置与姿态移动机械臂"), parent) {}
};
