#pragma once

// Every toast handed to a window's toast host while the log lives: its diagnostic family (for a
// diagnostic notice), message, tone, duration and whether it offers an action.

#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

namespace shell_test {

struct Toast {
  QString family;  // of a diagnostic notice, else empty
  QString message;
  LumaverilTone tone = LumaverilTone::neutral;
  int durationMs = 0;
  bool hasAction = false;
  QPointer<LumaverilSnackBarController> bar;
};

class ToastLog {
 public:
  explicit ToastLog(QWidget* context) {
    connection_ = QObject::connect(LumaverilToastHost::of(context), &LumaverilToastHost::added,
                                   [this](LumaverilSnackBarController* bar) {
                                     Toast toast;
                                     toast.bar = bar;
                                     toast.durationMs = bar->durationMs();
                                     QWidget* content = bar->content();
                                     auto* pill = qobject_cast<LumaverilToastPill*>(content);
                                     if (pill == nullptr && content != nullptr) pill = content->findChild<LumaverilToastPill*>();
                                     if (pill != nullptr) {
                                       toast.message = pill->message();
                                       toast.tone = pill->tone();
                                       toast.hasAction = pill->hasAction();
                                     }
                                     if (auto* keyed = qobject_cast<DiagnosticSnackBarContent*>(content)) {
                                       toast.family = familyOf(keyed->controlId());
                                     }
                                     toasts.push_back(toast);
                                   });
  }
  ~ToastLog() { QObject::disconnect(connection_); }
  ToastLog(const ToastLog&) = delete;
  ToastLog& operator=(const ToastLog&) = delete;

  std::vector<Toast> toasts;

 private:
  // The family of a notice's control id "<family>.<notice id>.dismiss".
  static QString familyOf(const QString& controlId) {
    QString rest = controlId;
    rest.chop(QStringLiteral(".dismiss").size());
    return rest.left(rest.lastIndexOf(QLatin1Char('.')));
  }

  QMetaObject::Connection connection_;
};

}  // namespace shell_test
