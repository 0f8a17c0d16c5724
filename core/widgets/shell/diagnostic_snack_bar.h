#pragma once

// Notices that diagnostics runs can follow: every notice gets a unique id, its content carries
// the control id "<family>.<notice id>.dismiss" as its key, and the running recorder (if any,
// taken at the call) records "snackbar_visible" and "snackbar_closed" with the notice's details.

#include "core/widgets/lumaveril/lumaveril_toast.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

// Holds a notice's content under its control id (its objectName).
class DiagnosticSnackBarContent : public QWidget {
  Q_OBJECT

 public:
  DiagnosticSnackBarContent(const QString& controlId, QWidget* child, QWidget* parent = nullptr);

  QString controlId() const { return objectName(); }
  QWidget* child() const { return child_; }

  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 private:
  QPointer<QWidget> child_;
};

// Makes the snack bar of a notice from its key (family + "." + notice id), the callback to run
// when it becomes visible and the function that wraps its content.
using DiagnosticSnackBarBuilder = std::function<LumaverilSnackBar(
    const QString& key, std::function<void()> onVisible, std::function<QWidget*(QWidget*)> wrapContent)>;

// Shows the notice through `messenger` (the host of context's window when none) and returns
// its controller. Never fails because of the recorder.
QPointer<LumaverilSnackBarController> showDiagnosticSnackBar(QWidget* context, const QString& family,
                                                             const QString& message, DiagnosticSnackBarBuilder builder,
                                                             LumaverilToastHost* messenger = nullptr);

// The usual builder: a design-system toast of the message in the given tone.
DiagnosticSnackBarBuilder lumaverilToastNoticeBuilder(QWidget* context, const QString& message,
                                                      LumaverilToastOptions options = {});

// The next notice id: wall-clock microseconds, "-", and a process-wide counter.
QString nextDiagnosticNoticeId();
