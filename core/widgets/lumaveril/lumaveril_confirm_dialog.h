#pragma once

// The usual yes-or-no question of a dialog: the title with the tone's badge over a message, and
// "取消" (which answers nothing, as the barrier does) beside a primary button that answers true.
//
//   const std::optional<bool> leave = co_await showLumaverilDialog<bool>(page, lumaverilConfirmDialog({
//       .title = ..., .message = ..., .key = QStringLiteral("blocks.unsaved-exit")}));

#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/theme/lumaveril_theme_tokens.h"

#include <QString>

struct LumaverilConfirmDialogOptions {
  QString title;
  QString message;
  // The frame's component key; the buttons' keys are `key` + ".cancel" and `key` + ".confirm".
  QString key;
  QString confirmLabel = QStringLiteral("确定");
  LumaverilTone tone = LumaverilTone::warning;
};

// The builder of such a dialog, for showLumaverilDialog<bool>.
LumaverilDialogBuilder lumaverilConfirmDialog(LumaverilConfirmDialogOptions options);
