#pragma once

// The connection page, the shell's first tab (so far its frame): it says what it lists and how
// to get an arm listed, counts the searches asked for, and hands the shell the on-connected
// callback through which a finished connection switches to a control page.

#include "core/widgets/control_app_shell.h"

#include <functional>
#include <memory>

class LumaverilLabel;

class DiscoveryScreen : public ConnectionPageState {
  Q_OBJECT

 public:
  // Attaches itself to `key`; `onConnected` runs once an arm is connected.
  DiscoveryScreen(std::shared_ptr<ConnectionPageKey> key, bool showDebugEntry, std::function<void()> onConnected,
                  QWidget* parent = nullptr);

  void refreshDiscovery() override;
  int refreshCount() const { return refreshCount_; }

  // The connect flow's last step: tells the shell that an arm is connected.
  void armConnected();

 private:
  std::shared_ptr<ConnectionPageKey> key_;
  std::function<void()> onConnected_;
  int refreshCount_ = 0;
  LumaverilLabel* status_ = nullptr;
};
