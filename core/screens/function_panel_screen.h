#pragma once

// The application (function panel) page. So far its title, what it is for, and the entry to the
// capability center ("能力中心", key "apps.capabilities"), which it pushes as a full page.

#include "core/widgets/shell/shell_page.h"

namespace platform {
class ProviderContainer;
}

class FunctionPanelScreen : public ShellPage {
  Q_OBJECT

 public:
  explicit FunctionPanelScreen(QWidget* parent = nullptr);
  // The capability center it opens shows `container`'s state.
  explicit FunctionPanelScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);

 private:
  platform::ProviderContainer& container_;
};
