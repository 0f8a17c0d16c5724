#pragma once

// The joint control page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class JointControlScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit JointControlScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.joints"), QStringLiteral("关节控制"), QStringLiteral("逐个关节调节机械臂的位置"), parent) {}
};
