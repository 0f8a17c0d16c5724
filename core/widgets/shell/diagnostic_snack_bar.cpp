/*
 * Shows snack bars and records their appearance and closing for diagnostics. A notice id is made
 * first, and the key, the control id and the recorded details are derived from it. The builder
 * then receives the key, a visibility callback and a content wrapper and returns the bar, which
 * goes to the toast host. Whether the callback and wrapper take effect is up to the builder; the
 * toast builder at the end passes both on through its options.
 */
#include "core/widgets/shell/diagnostic_snack_bar.h"

#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/async/clock.h"

#include <QVBoxLayout>

#include <memory>

DiagnosticSnackBarContent::DiagnosticSnackBarContent(const QString& controlId, QWidget* child, QWidget* parent)
    : QWidget(parent), child_(child) {
  setObjectName(controlId);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes this widget the child's parent, so the child is deleted along with it.
  if (child != nullptr) layout->addWidget(child);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(child != nullptr && child->hasHeightForWidth());
  setSizePolicy(policy);
}

bool DiagnosticSnackBarContent::hasHeightForWidth() const { return child_ && child_->hasHeightForWidth(); }

int DiagnosticSnackBarContent::heightForWidth(int width) const {
  // The child can be deleted before this widget; child_ is then null and the height falls back to
  // 0.
  return child_ ? child_->heightForWidth(width) : 0;
}

QSize DiagnosticSnackBarContent::sizeHint() const { return child_ ? child_->sizeHint() : QSize(); }

// The counter keeps ids apart even within one microsecond or after the clock is set back: two
// calls at 1000 give "1000-0" and "1000-1" in a fresh process.
QString nextDiagnosticNoticeId() {
  static quint64 counter = 0;
  return QString::number(platform::clock().wallMicros()) + QLatin1Char('-') + QString::number(counter++);
}

QPointer<LumaverilSnackBarController> showDiagnosticSnackBar(QWidget* context, const QString& family,
                                                             const QString& message, DiagnosticSnackBarBuilder builder,
                                                             LumaverilToastHost* messenger) {
  // The recorder running at the call; it also gets the close event if it has closed meanwhile.
  const std::shared_ptr<core::GuiDiagnostics> recorder = core::GuiDiagnostics::current();
  // With family "a.b" and id "1000-0" the bar's key is "a.b.1000-0", the control id
  // "a.b.1000-0.dismiss" and the control family "a.b.dismiss".
  const QString noticeId = nextDiagnosticNoticeId();
  const QString controlId = family + QLatin1Char('.') + noticeId + QStringLiteral(".dismiss");
  platform::ordered_json details = platform::ordered_json::object();
  details["control_family"] = (family + QStringLiteral(".dismiss")).toStdString();
  details["control_id"] = controlId.toStdString();
  details["notice_id"] = noticeId.toStdString();
  details["message"] = message.toStdString();

  LumaverilToastHost* host = messenger != nullptr ? messenger : LumaverilToastHost::of(context);
  // An empty builder has to be caught here, as calling an empty std::function throws.
  if (host == nullptr || !builder) return nullptr;
  // Holds the recorder and the details by value, because it runs after this function has returned.
  auto onVisible = [recorder, details] {
    if (recorder) recorder->record(QStringLiteral("snackbar_visible"), details);
  };
  auto wrap = [controlId](QWidget* content) -> QWidget* { return new DiagnosticSnackBarContent(controlId, content); };
  LumaverilSnackBar bar = builder(family + QLatin1Char('.') + noticeId, onVisible, wrap);
  QPointer<LumaverilSnackBarController> controller = host->show(std::move(bar));
  if (controller) {
    QObject::connect(controller, &LumaverilSnackBarController::closedWithReason, controller,
                     [recorder, details](const QString& reason) {
                       if (!recorder) return;
                       // The captured details are const inside this lambda, so the reason goes
                       // into a copy.
                       platform::ordered_json closed = details;
                       closed["reason"] = reason.toStdString();
                       recorder->record(QStringLiteral("snackbar_closed"), std::move(closed));
                     });
  }
  return controller;
}

DiagnosticSnackBarBuilder lumaverilToastNoticeBuilder(QWidget* context, const QString& message,
                                                      LumaverilToastOptions options) {
  // The builder may run after the widget is gone; the guarded pointer is null by then instead of
  // dangling.
  QPointer<QWidget> where = context;
  return [where, message, options](const QString& key, std::function<void()> onVisible,
                                   std::function<QWidget*(QWidget*)> wrapContent) {
    // Works on a copy so that the builder can be called again. A key, onVisible or scopeContent
    // set in the caller's options is replaced.
    LumaverilToastOptions o = options;
    o.key = key;
    o.onVisible = std::move(onVisible);
    o.scopeContent = std::move(wrapContent);
    return buildLumaverilToastSnackBar(where, message, o);
  };
}
