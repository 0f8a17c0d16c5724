/*
 * Builds the dialogs shown while the user leaves the app or disconnects arms, together with their
 * texts. The question dialogs are awaited: a button closes the route with a value, and that value
 * becomes the task's result. The progress dialog asks nothing, so it runs detached and the caller
 * gets a handle to close it with. None of these functions disconnects or exits anything itself;
 * the caller acts on the answer.
 */
#include "core/widgets/shell/disconnect_exit_dialogs.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "platform/async/detach.h"

#include <QVBoxLayout>

#include <QWidget>

#include <functional>

namespace {

QWidget* insetText(const QString& text) {
  auto* paragraph = new LumaverilParagraph(text, lumaverilFont(13), LumaverilLabel::secondary(), 1.5);
  return new LumaverilInsetBox(paragraph);
}

// Holds a subscription for as long as its parent widget lives.
class FollowerKeeper : public QObject {
 public:
  explicit FollowerKeeper(QObject* parent) : QObject(parent) {}
  // Released when Qt deletes this object together with its parent.
  platform::Subscription subscription;
};

// The failure text, then the inset note under it.
QWidget* messageWithNote(const QString& message, const QString& note) {
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // Keep the message ahead of the note: the note is a LumaverilParagraph too, and
  // showDisconnectFailureDialog updates the first one it finds under this body.
  column->addWidget(lumaverilDialogMessage(message));
  column->addWidget(insetText(note));
  return body;
}

LumaverilDialogButton::IconOptions iconKey(const QString& key) {
  LumaverilDialogButton::IconOptions options;
  options.key = key;
  return options;
}

}  // namespace

// `unsaved` names the unsaved work and is put directly before "未保存", so it needs no punctuation of
// its own. With 2 arms and "轨迹" the text starts "轨迹未保存，退出后将丢失。关闭应用前将依次使 2 台机械臂". Counts of 0 and 1
// share the wording without a number.
QString exitConfirmationText(int armCount, const QString& unsaved) {
  const QString lost = unsaved.isEmpty() ? QString() : unsaved + QStringLiteral("未保存，退出后将丢失。");
  if (armCount < 2) return lost + QStringLiteral("关闭应用前将使机械臂回初始位，随后失能并断开连接。确定关闭？");
  return lost + QStringLiteral("关闭应用前将依次使 ") + QString::number(armCount) +
         QStringLiteral(" 台机械臂回初始位，随后失能并断开连接。确定关闭？");
}

// Does not check for an empty `unsaved` as exitConfirmationText() does, so call it only when there
// is unsaved work to name.
QString unsavedWorkLeaveText(const QString& unsaved) {
  return unsaved + QStringLiteral("未保存，离开当前页面后将丢失。确定离开？");
}

// Answers "cancel", "force" (exit without moving the arms back) or "normal". The note and the
// unsaved text are taken by value because a coroutine keeps its own copies of such parameters,
// while a reference could dangle once it is suspended.
QCoro::Task<std::optional<QString>> showExitConfirmationDialog(QWidget* context, int armCount,
                                                               std::optional<QString> note, QString unsaved) {
  LumaverilDialogOptions options;
  // The dialog can be left without pressing a button, so the caller must be ready for an empty
  // optional besides the three strings.
  options.barrierDismissible = true;
  options.requestFocus = true;
  co_return co_await showLumaverilDialog<QString>(
      context,
      [armCount, note, unsaved](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("确认退出");
        frame.tone = LumaverilTone::warning;
        frame.showToneIcon = true;
        frame.maxWidth = 440;
        // A note that is set gets its box even if its text is empty; only nullopt leaves the box
        // out.
        if (note) {
          auto* body = new QWidget();
          auto* column = new QVBoxLayout(body);
          column->setContentsMargins(0, 0, 0, 0);
          column->setSpacing(12);
          column->addWidget(lumaverilDialogMessage(exitConfirmationText(armCount, unsaved)));
          auto* paragraph = new LumaverilParagraph(*note, lumaverilFont(13), LumaverilLabel::secondary(), 1.5);
          paragraph->setObjectName(QStringLiteral("shell.exit-note.text"));
          LumaverilInsetBox::Options box;
          box.tone = LumaverilTone::warning;
          auto* inset = new LumaverilInsetBox(paragraph, box);
          inset->setObjectName(QStringLiteral("shell.exit-note"));
          column->addWidget(inset);
          frame.body = body;
        } else {
          frame.body = lumaverilDialogMessage(exitConfirmationText(armCount, unsaved));
        }
        // The button callbacks hold the route by reference, so the buttons must not outlive it.
        // The strings are the contract with the caller: changing one here means changing the
        // comparison there.
        frame.actions.append(LumaverilDialogButton::ghost(
            QStringLiteral("取消"), [&route] { route.close(QStringLiteral("cancel")); },
            {QStringLiteral("shell.exit-cancel")}));
        frame.actions.append(LumaverilDialogButton::accentText(
            QStringLiteral("强制退出（不回位）"), [&route] { route.close(QStringLiteral("force")); },
            iconKey(QStringLiteral("shell.exit-force"))));
        LumaverilDialogButton::PrimaryOptions confirm;
        // Of the three buttons, only the one for the normal exit asks for the initial focus.
        confirm.autofocus = true;
        confirm.key = QStringLiteral("shell.exit-confirm");
        frame.actions.append(LumaverilDialogButton::primary(
            QStringLiteral("确定"), [&route] { route.close(QStringLiteral("normal")); }, confirm));
        frame.key = QStringLiteral("shell.exit-dialog");
        return new LumaverilDialogFrame(frame);
      },
      options);
}

// Both pointers are filled in when the dialog's content is built and cleared by close(), so a
// handle without a route counts as not open. route_ is dereferenced last, after both checks have
// passed.
bool DisconnectProgressDialog::isOpen() const { return routeObject_ && route_ != nullptr && !route_->isClosed(); }

// Can be called repeatedly: the first call clears the pointers, and later ones find nothing open.
// A route that has already closed is not dismissed again.
void DisconnectProgressDialog::close() {
  if (isOpen()) route_->dismiss();
  routeObject_ = nullptr;
  route_ = nullptr;
}

// Returns without waiting for the dialog to end. The frame has no buttons and the barrier is not
// dismissible, so close() on the handle is how the dialog is taken down; keep the handle until
// then.
std::shared_ptr<DisconnectProgressDialog> showDisconnectProgressDialog(QWidget* context) {
  auto handle = std::make_shared<DisconnectProgressDialog>();
  LumaverilDialogOptions options;
  options.barrierDismissible = false;  // neither the barrier nor Escape closes it
  // Weak, so that the content builder does not keep the handle alive once the caller has dropped
  // it.
  std::weak_ptr<DisconnectProgressDialog> weak = handle;
  // The wrapper turns the dialog's task into a Task<void> and drops the result. The task is passed
  // as a parameter and not captured, because parameters move into the coroutine frame, whereas the
  // captures of this temporary lambda would be gone after the full expression, while the coroutine
  // still runs.
  platform::detach(
      [](QCoro::Task<std::optional<std::any>> shown) -> QCoro::Task<void> { co_await std::move(shown); }(
          showLumaverilDialogAny(
              context,
              [weak](LumaverilDialogRoute& route) -> QWidget* {
                if (const auto self = weak.lock()) {
                  self->routeObject_ = dynamic_cast<QObject*>(&route);
                  self->route_ = &route;
                }
                auto* spinner = new LumaverilSpinner(22, 2.2, lvTokens().accent);
                spinner->setObjectName(QStringLiteral("shell.disconnect-progress.spinner"));
                LumaverilDialogFrameOptions frame;
                frame.title = QStringLiteral("正在回初始位并断开");
                frame.tone = LumaverilTone::neutral;
                frame.leading = spinner;
                frame.maxWidth = 420;
                frame.body = insetText(QStringLiteral("等待回初始位运动结束，然后失能并断开…"));
                frame.key = QStringLiteral("shell.disconnect-progress");
                return new LumaverilDialogFrame(frame);
              },
              options)),
      QStringLiteral("disconnect progress dialog"));
  return handle;
}

// Answers "force", "keep" or "retry". `exitAfter` changes just the title and the label of the keep
// button; the values stay the same, so the caller must remember which of the two flows it is in.
QCoro::Task<std::optional<QString>> showDisconnectFailureDialog(QWidget* context, bool exitAfter, QString message,
                                                                DialogMessageFollower follow) {
  LumaverilDialogOptions options;
  options.barrierDismissible = false;
  co_return co_await showLumaverilDialog<QString>(
      context,
      [exitAfter, message, follow](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = exitAfter ? QStringLiteral("退出未完成") : QStringLiteral("断开未完成");
        frame.tone = LumaverilTone::warning;
        frame.showToneIcon = true;
        frame.maxWidth = 460;
        frame.body = messageWithNote(message,
                                     QStringLiteral("控制输入已暂停，窗口和连接已保留。请检查设备状态后重试。"));
        // Without a follower the message stays as it was passed in.
        if (follow) {
          // The message follows the arms for as long as the dialog shows it.
          if (auto* paragraph = frame.body->findChild<LumaverilParagraph*>()) {
            // The callback can outlive the paragraph, hence the guarded pointer. The keeper is the
            // paragraph's child, so the subscription is dropped along with the text it updates.
            QPointer<LumaverilParagraph> shown(paragraph);
            auto* keeper = new FollowerKeeper(paragraph);
            keeper->subscription = follow([shown](const QString& text) {
              // An unchanged text is skipped, which spares the dialog a needless layout pass for
              // repeated updates.
              if (!shown || shown->text() == text) return;
              shown->setText(text);
              // The new text may wrap to a different number of lines, so the dialog is told after
              // the text has been set.
              lumaverilDialogBodyChanged(shown);
            });
          }
        }
        frame.actions.append(LumaverilDialogButton::accentText(
            QStringLiteral("强制退出（不回位）"), [&route] { route.close(QStringLiteral("force")); },
            iconKey(QStringLiteral("shell.disconnect-force"))));
        frame.actions.append(LumaverilDialogButton::ghost(
            exitAfter ? QStringLiteral("保留窗口") : QStringLiteral("保留连接"),
            [&route] { route.close(QStringLiteral("keep")); }, {QStringLiteral("shell.disconnect-keep")}));
        LumaverilDialogButton::PrimaryOptions retry;
        retry.key = QStringLiteral("shell.disconnect-retry");
        frame.actions.append(LumaverilDialogButton::primary(
            QStringLiteral("重试"), [&route] { route.close(QStringLiteral("retry")); }, retry));
        frame.key = QStringLiteral("shell.disconnect-failure");
        return new LumaverilDialogFrame(frame);
      },
      options);
}

namespace {

// A warning-or-worse dialog that needs a button and answers true or false: `frameFor` gives
// its frame (title, body, actions) for the route.
QCoro::Task<bool> showButtonOnlyDialog(QWidget* context,
                                       std::function<LumaverilDialogFrameOptions(LumaverilDialogRoute&)> frameFor) {
  LumaverilDialogOptions options;
  options.barrierDismissible = false;
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(
      context,
      [frameFor = std::move(frameFor)](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame = frameFor(route);
        // Set after frameFor has run, so these two values replace whatever the frame came with.
        frame.showToneIcon = true;
        frame.maxWidth = 460;
        return new LumaverilDialogFrame(frame);
      },
      options);
  // No answer counts as false, which in both dialogs below means keeping the window.
  co_return answer.value_or(false);
}

}  // namespace

// True comes only from the danger button, by which the user confirms having checked the site; it
// does not mean that the arms have stopped. This is a plain function that hands on the helper's
// task, and its lambda captures nothing that could go out of scope.
QCoro::Task<bool> showForceExitWarningDialog(QWidget* context) {
  return showButtonOnlyDialog(context, [](LumaverilDialogRoute& route) {
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("无法确认机械臂已停止失能");
    frame.tone = LumaverilTone::danger;
    frame.body = lumaverilDialogMessage(QStringLiteral(
        "设备反馈不可用或停止失能失败。关闭软件不代表机械臂已停止或失能。请先在现场确认设备安全；仅关闭软件不会恢复通信或清除设备故障。"));
    frame.actions.append(LumaverilDialogButton::ghost(QStringLiteral("保留窗口"), [&route] { route.close(false); }));
    frame.actions.append(LumaverilDialogButton::danger(
        QStringLiteral("已确认现场安全，仅关闭软件"), [&route] { route.close(true); },
        {QStringLiteral("shell.force-exit-local-only")}));
    frame.key = QStringLiteral("shell.force-exit-warning");
    return frame;
  });
}

// True means retry. The frame and both buttons carry the same keys as in
// showDisconnectFailureDialog, so a lookup by key matches either dialog; this one has no force
// button and answers with a bool instead of a string.
QCoro::Task<bool> showExitCleanupFailureDialog(QWidget* context) {
  return showButtonOnlyDialog(context, [](LumaverilDialogRoute& route) {
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("退出未完成");
    frame.tone = LumaverilTone::warning;
    frame.body =
        lumaverilDialogMessage(QStringLiteral("退出资源清理或记录保存未完成，窗口已保留。请检查错误记录后重试。"));
    frame.actions.append(LumaverilDialogButton::ghost(
        QStringLiteral("保留窗口"), [&route] { route.close(false); }, {QStringLiteral("shell.disconnect-keep")}));
    LumaverilDialogButton::PrimaryOptions retry;
    retry.key = QStringLiteral("shell.disconnect-retry");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("重试"), [&route] { route.close(true); }, retry));
    frame.key = QStringLiteral("shell.disconnect-failure");
    return frame;
  });
}
