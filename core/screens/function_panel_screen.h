#pragma once

// The application (function panel) page. So far its title, what it is for, the entry to the
// capability center ("能力中心", key "apps.capabilities") and the block programming page
// ("积木编程", key "apps.blocks", opened without a program), each pushed as a full page.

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
