/*
 * Turns a preflight blocker into a warning dialog and waits until it closes. The builder lambda
 * stacks the blocker's message over an inset row with its advice, then fills a dialog frame with
 * one or two buttons. The shell is reached only through the command writer: the optional action
 * button translates the blocker's action with appShellCommandFor() and hands the result over
 * before it dismisses the route.
 */
#include "core/widgets/shell/operation_preflight_dialog.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

class InfoIcon : public QWidget {
 public:
  explicit InfoIcon(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintLumaverilInfoIcon(p, QRectF(rect()), lvTokens(this).textSecondary);
  }
};

}  // namespace

// Any action other than disconnectRobot, one added to the enum later included, becomes
// goConnectionPage.
AppShellCommand appShellCommandFor(OperationPreflightAction action) {
  return action == OperationPreflightAction::disconnectRobot ? AppShellCommand::disconnectRobot
                                                             : AppShellCommand::goConnectionPage;
}

QCoro::Task<void> showOperationPreflightDialog(QWidget* context, AppShellCommandWriter writeCommand,
                                               OperationPreflightBlocker blocker, LumaverilDialogOptions options) {
  // The dialog's result is dropped, so the caller cannot tell which button, if any, closed it.
  co_await showLumaverilDialogAny(context, [blocker, writeCommand](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(lumaverilDialogMessage(blocker.message));
    auto* adviceRow = new QWidget();
    auto* row = new QHBoxLayout(adviceRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new InfoIcon(adviceRow), 0, Qt::AlignTop);
    row->addWidget(new LumaverilParagraph(blocker.advice, lumaverilFont(12.5), LumaverilLabel::secondary(), 1.45),
                   1);
    column->addWidget(new LumaverilInsetBox(adviceRow));

    LumaverilDialogFrameOptions frame;
    frame.title = blocker.title;
    frame.tone = LumaverilTone::warning;
    frame.showToneIcon = true;
    frame.body = body;
    frame.maxWidth = 420;
    if (blocker.action) {
      const OperationPreflightAction action = *blocker.action;
      LumaverilDialogButtonKeyOptions key;
      key.key = QStringLiteral("preflight.action");
      // The callback runs long after the builder has returned, so it holds copies of the writer
      // and the action; only the route is held by reference.
      frame.actions.append(LumaverilDialogButton::ghost(
          core::label(action),
          [&route, writeCommand, action] {
            // A second tap on a dialog that is already closed must not write the command again.
            // With an empty writer the button just closes.
            if (route.isClosed()) return;
            if (writeCommand) writeCommand(appShellCommandFor(action));
            route.dismiss();
          },
          key));
    }
    LumaverilDialogButtonPrimaryOptions ok;
    ok.key = QStringLiteral("preflight.ok");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("知道了"), [&route] { route.dismiss(); }, ok));
    frame.key = QStringLiteral("preflight.dialog");
    return new LumaverilDialogFrame(frame);
  }, options);
}
