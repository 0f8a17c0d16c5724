#pragma once

// The dialogs of the shell's disconnect and exit: the exit confirmation, the progress shown while
// the arms return to their initial pose, the failure of a disconnect (keep, retry or force), the
// danger warning before a forced exit without confirmed stop, and the failure of the exit's
// clean-up. Each is shown over `context`'s window.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "platform/async/subscription.h"

#include <functional>
#include <memory>
#include <optional>

class QWidget;
class LumaverilDialogRoute;

// The exit confirmation's question; with two arms or more it counts them. Unsaved work held in
// memory only (`unsaved`, e.g. "积木程序") is named first: "积木程序未保存，退出后将丢失。".
QString exitConfirmationText(int armCount, const QString& unsaved = QString());
// "shell.exit-dialog" for `armCount` connected arms: "normal", "force" or "cancel"; nothing when
// its barrier was clicked. `note` (what else the exit ends, such as a firmware update under way)
// stands under the question in a warning box ("shell.exit-note"); `unsaved` names the work held in
// memory only that the exit ends (exitConfirmationText).
QCoro::Task<std::optional<QString>> showExitConfirmationDialog(QWidget* context, int armCount,
                                                               std::optional<QString> note = std::nullopt,
                                                               QString unsaved = QString());
// The question before a page holding unsaved work is left: "<unsaved>未保存，离开当前页面后将丢失。确定离开？".
QString unsavedWorkLeaveText(const QString& unsaved);

// "shell.disconnect-progress", open until close() (neither the barrier nor Escape closes it).
class DisconnectProgressDialog {
 public:
  bool isOpen() const;
  void close();

 private:
  friend std::shared_ptr<DisconnectProgressDialog> showDisconnectProgressDialog(QWidget* context);
  QPointer<QObject> routeObject_;
  LumaverilDialogRoute* route_ = nullptr;
};
std::shared_ptr<DisconnectProgressDialog> showDisconnectProgressDialog(QWidget* context);

// What a dialog's message follows while it is open: called with a function that takes each new
// text, it gives the subscription that ends the following (the dialog keeps it while open).
using DialogMessageFollower = std::function<platform::Subscription(std::function<void(const QString&)>)>;

// "shell.disconnect-failure" of a failed park-disable-disconnect with `message`: "force", "keep"
// or "retry" (nothing only when its window went away). With `follow`, the message is the one it
// gives as the arms' state changes (what the failure said may no longer hold once a link is back).
QCoro::Task<std::optional<QString>> showDisconnectFailureDialog(QWidget* context, bool exitAfter, QString message,
                                                                DialogMessageFollower follow = {});

// "shell.force-exit-warning": true only for "已确认现场安全，仅关闭软件".
QCoro::Task<bool> showForceExitWarningDialog(QWidget* context);

// "shell.disconnect-failure" of a failed exit clean-up: true for "重试".
QCoro::Task<bool> showExitCleanupFailureDialog(QWidget* context);
