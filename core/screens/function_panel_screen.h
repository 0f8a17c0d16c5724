#pragma once

// The application (function panel) page. So far its title and what it is for.

#include "core/screens/bare_screen.h"

class FunctionPanelScreen : public BareScreen {
  Q_OBJECT

 public:
  explicit FunctionPanelScreen(QWidget* parent = nullptr)
      : BareScreen(QStringLiteral("screen.apps"), QStringLiteral("应用"), QStringLiteral("工作站功能与插件"), parent) {}
};
