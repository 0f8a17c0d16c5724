/*
 * Runs a progress dialog whose text can change while it is open. show() takes a lease token, opens
 * the route and detaches a coroutine that waits for the route to close; that coroutine then
 * completes the lease and clears the stored token and route. Text travels through messageChanged
 * to the label inside the dialog. dismiss() goes the other way: it gives up the lease and clears
 * the fields first, and closes the route last.
 */
#include "core/widgets/shell/connecting_dialog.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "platform/async/detach.h"

#include <QWidget>

#include <any>

namespace {

// The leading progress ring, in the accent colour of the theme in force.
class AccentSpinner : public LumaverilSpinner {
 public:
  // The tokens are looked up without a widget here because the base class is not constructed yet;
  // showEvent repeats the lookup for this widget.
  explicit AccentSpinner(QWidget* parent = nullptr) : LumaverilSpinner(24, 2.2, lvTokens().accent, parent) {
    setObjectName(QStringLiteral("discovery.connecting.spinner"));
    connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this,
            [this] { setColor(lvTokens(this).accent); });
  }

 protected:
  // Sets the colour before the base class handles the event, so the ring starts out in the accent
  // that applies to this widget.
  void showEvent(QShowEvent* event) override {
    setColor(lvTokens(this).accent);
    LumaverilSpinner::showEvent(event);
  }
};

// Completes the lease when the dialog's route has closed, for whatever reason.
QCoro::Task<void> watchClose(QPointer<ConnectingDialog> self, int token, QCoro::Task<std::optional<std::any>> shown,
                             std::function<void(int)> onClosed) {
  // The parameters are taken by value because this coroutine is detached and outlives the show()
  // call that started it. The owner may be destroyed while the dialog is open, and onClosed uses
  // it without a check of its own, so the test after the wait is needed.
  co_await std::move(shown);
  if (self) onClosed(token);
}

}  // namespace

const QString ConnectingDialog::kInitialMessage = QStringLiteral("正在检查设备的有线和 Wi-Fi 地址...");
const QString ConnectingDialog::kDefaultProgress = QStringLiteral("正在启动机械臂驱动进程\n通常需要 5-15 秒，请耐心等待");

QString connectingDialogTitle(const QString& displayName, const QString& serial) {
  if (displayName == serial) return QStringLiteral("正在连接机械臂 ") + serial;
  return QStringLiteral("正在连接 ") + displayName;
}

ConnectingDialog::ConnectingDialog(QWidget* page) : QObject(page), page_(page), message_(kInitialMessage) {}

void ConnectingDialog::setPageChecks(std::function<bool()> mounted, std::function<bool()> disposed) {
  mounted_ = std::move(mounted);
  disposed_ = std::move(disposed);
}

// A destroyed page answers false before the installed check is called, so that check never runs
// for a page that is gone.
bool ConnectingDialog::mounted() const {
  if (!page_) return false;
  return mounted_ ? mounted_() : page_->window() != nullptr;
}

bool ConnectingDialog::disposed() const { return disposed_ && disposed_(); }

// Stores the text before emitting: an open label gets the signal, while a label built later reads
// the stored value.
void ConnectingDialog::setMessage(const QString& text) {
  message_ = text;
  emit messageChanged(message_);
}

QWidget* ConnectingDialog::overlay() const { return routeObject_ && route_ != nullptr ? route_->overlay() : nullptr; }

void ConnectingDialog::show(const QString& displayName, const QString& serial, const QString& progressMessage) {
  if (!mounted()) return;
  setMessage(progressMessage);
  // An open dialog stays and shows the new text.
  if (!disposed() && lease_.isActive()) return;
  const int token = lease_.acquire();
  token_ = token;
  // Clears the previous route before the new one is built, so overlay() returns null in between
  // instead of an older dialog's layer.
  routeObject_ = nullptr;
  route_ = nullptr;

  QPointer<ConnectingDialog> self(this);
  const QString title = connectingDialogTitle(displayName, serial);
  LumaverilDialogOptions options;
  options.barrierDismissible = false;  // neither the barrier nor Escape closes it
  QCoro::Task<std::optional<std::any>> shown = showLumaverilDialogAny(
      page_, [self, title, serial](LumaverilDialogRoute& route) -> QWidget* {
        // Reads the message when the dialog is built rather than when show() was called, so a
        // change made in between is not lost.
        auto* text = new LumaverilParagraph(self ? self->message() : QString(), lumaverilFont(13),
                                            LumaverilLabel::secondary(), 1.5);
        text->setObjectName(QStringLiteral("discovery.connecting.message"));
        if (self) {
          // With the label as receiver, the connection ends when either the label or this object
          // is destroyed.
          QObject::connect(self, &ConnectingDialog::messageChanged, text, &LumaverilParagraph::setText);
          // The raw route pointer cannot tell when the route is deleted, so its QObject side is
          // tracked next to it. If the cast gave null, overlay() would return null and dismiss()
          // would leave the route open.
          self->routeObject_ = dynamic_cast<QObject*>(&route);
          self->route_ = &route;
        }
        LumaverilDialogFrameOptions frame;
        frame.title = title;
        frame.subtitle = QStringLiteral("序列号：") + serial;
        frame.leading = new AccentSpinner();
        frame.tone = LumaverilTone::neutral;
        frame.body = new LumaverilInsetBox(text);
        frame.maxWidth = 410;
        frame.key = QStringLiteral("discovery.connecting");
        return new LumaverilDialogFrame(frame);
      },
      options);
  platform::detach(watchClose(self, token, std::move(shown),
                              [self](int closed) {
                                self->lease_.complete(closed);
                                // A close can arrive after a newer dialog has taken over. If token
                                // 1 closes once token 2 is stored, the lease is told about 1, but
                                // the fields describing dialog 2 stay.
                                if (self->token_ == closed) {
                                  self->token_.reset();
                                  self->routeObject_ = nullptr;
                                  self->route_ = nullptr;
                                }
                              }),
                   QStringLiteral("connecting dialog"));
}

void ConnectingDialog::updateMessage(const QString& text) {
  // Text that arrives without a current dialog is dropped, not kept for the next one.
  if (!mounted() || disposed() || !lease_.isActive()) return;
  setMessage(text);
}

void ConnectingDialog::dismiss() {
  if (!token_) return;
  // When the lease refuses the token, the route is left alone and the fields stay as they are.
  if (!lease_.release(*token_)) return;
  // Copies the route and clears the fields before closing, so whatever runs during the close
  // already finds no current dialog. The close watcher still calls complete() with the released
  // token afterwards, but its token comparison no longer matches this dialog.
  const QPointer<QObject> routeObject = routeObject_;
  LumaverilDialogRoute* route = route_;
  token_.reset();
  routeObject_ = nullptr;
  route_ = nullptr;
  if (routeObject && route != nullptr && !route->isClosed()) route->dismiss();
}
