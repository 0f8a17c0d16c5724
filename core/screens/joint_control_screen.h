#pragma once

// The joint control page (the shell's "joints" tab). Its state and every command it sends live in
// JointControlScreenState; so far the page shows its title and what it is for, and shows the
// arm's command errors as danger toasts of the notice family "motion.command-notice".
//
// The page counts as attached from its creation until it is destroyed (the shell makes a page
// only to show it and deletes it when the tab is left); destroying it disposes the state, which
// lets go of the arm without disabling it.

#include "core/screens/bare_screen.h"
#include "core/screens/joint_control_screen_state.h"

namespace platform {
class ProviderContainer;
}

class JointControlScreen : public BareScreen {
  Q_OBJECT

 public:
  // On the application's container.
  explicit JointControlScreen(QWidget* parent = nullptr);
  explicit JointControlScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~JointControlScreen() override;

  core::JointControlScreenState& state() { return *state_; }

 private:
  core::JointControlScreenState* state_ = nullptr;  // a child
};
