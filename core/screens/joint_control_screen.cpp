/*
 * Connects the joint page to its state object: the constructor hooks up the error toasts and
 * starts the state, and the destructor detaches and disposes it.
 */
#include "core/screens/joint_control_screen.h"

#include "core/widgets/diagnostic_snack_bar.h"
#include "platform/providers/provider_scope.h"

#include <QPointer>

namespace {
const QString kCommandNoticeFamily = QStringLiteral("motion.command-notice");
}

JointControlScreen::JointControlScreen(QWidget* parent) : JointControlScreen(platform::rootContainer(), parent) {}

JointControlScreen::JointControlScreen(platform::ProviderContainer& container, QWidget* parent)
    : BareScreen(QStringLiteral("screen.joints"), QStringLiteral("关节控制"), QStringLiteral("逐个关节调节机械臂的位置"),
                 parent),
      state_(new core::JointControlScreenState(container, this)) {
  // The callback may be called after the page is gone; the QPointer is null by then.
  QPointer<JointControlScreen> self(this);
  state_->onCommandNotice = [self](const QString& message) {
    if (!self) return;
    LumaverilToastOptions options;
    options.tone = LumaverilTone::danger;
    showDiagnosticSnackBar(self, kCommandNoticeFamily, message, lumaverilToastNoticeBuilder(self, message, options));
  };
  // The callback is set before this, so a notice raised during start() is shown.
  state_->setAttached(true);
  state_->start();
}

JointControlScreen::~JointControlScreen() {
  // The state is a child, which QObject deletes only after this body, so it is still alive here.
  state_->setAttached(false);
  state_->dispose();
}
