/*
 * Returns a builder instead of a dialog: nothing is created until the builder is called with a
 * route, and the frame and both buttons are then made for that route. Confirming closes with true
 * and cancelling dismisses, so neither button ever answers false.
 */
#include "core/widgets/lumaveril/lumaveril_confirm_dialog.h"

#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"

LumaverilDialogBuilder lumaverilConfirmDialog(LumaverilConfirmDialogOptions options) {
  // The options are moved into the closure, so the builder doesn't depend on the caller's objects
  // when it runs later.
  return [options = std::move(options)](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilDialogFrameOptions frame;
    frame.title = options.title;
    frame.tone = options.tone;
    frame.showToneIcon = true;
    frame.body = lumaverilDialogMessage(options.message);
    frame.key = options.key;
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = options.key + QStringLiteral(".cancel");
    LumaverilDialogButton::PrimaryOptions confirm;
    confirm.key = options.key + QStringLiteral(".confirm");
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel),
                     LumaverilDialogButton::primary(options.confirmLabel, [&route] { route.close(true); }, confirm)};
    return new LumaverilDialogFrame(frame);
  };
}
