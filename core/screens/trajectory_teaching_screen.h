#pragma once

// The trajectory teaching page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class TrajectoryTeachingScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit TrajectoryTeachingScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.teaching"), QStringLiteral("轨迹示教"), QStringLiteral("记录、编辑并回放机械臂轨迹"), parent) {}
};
