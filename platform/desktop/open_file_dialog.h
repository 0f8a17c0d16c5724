#pragma once

// The platform's open-file dialog: asks the user for one existing file and answers with its
// path, or nothing when the dialog is cancelled. Pages hold an OpenFileDialog so that a test can
// answer in the user's place (ScriptedOpenFileDialog); the application uses
// DesktopOpenFileDialog.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <variant>

class QWidget;

namespace platform {

struct OpenFileRequest {
  QString title;           // the dialog's title
  QStringList extensions;  // allowed extensions without the dot ("json"); empty: any file
};

class OpenFileDialog {
 public:
  virtual ~OpenFileDialog() = default;
  // Shows the dialog over the window of `parent` (none: on its own) and completes with the
  // chosen file, or nothing when the user cancelled or the window went away. Never runs a nested
  // event loop. Fails only when the platform cannot show a dialog.
  virtual QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) = 0;
};

// Qt's file dialog, window-modal over the parent's window, for one existing file, listing only
// files of the allowed extensions.
// It lists without opening what it lists (file_dialog_icon_provider.h): /proc, /sys, /dev and
// folders of pipes or sockets are listed like any other.
// It opens in fileDialogStartFolder() (file_dialog_folder.h) and remembers the chosen file's folder.
class DesktopOpenFileDialog final : public OpenFileDialog {
 public:
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override;
};

// Answers in the user's place: each call takes the next scripted answer (a path, nothing for a
// cancel, or an error to fail with); without one left it answers nothing. Records the requests.
class ScriptedOpenFileDialog final : public OpenFileDialog {
 public:
  using Answer = std::variant<std::optional<QString>, std::exception_ptr>;

  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override;

  void answer(std::optional<QString> path) { answers_.append(Answer(std::move(path))); }
  void fail(std::exception_ptr error) { answers_.append(Answer(std::move(error))); }
  const QList<OpenFileRequest>& requests() const { return requests_; }

 private:
  QList<Answer> answers_;
  QList<OpenFileRequest> requests_;
};

// A DesktopOpenFileDialog shared by the whole process.
std::shared_ptr<OpenFileDialog> desktopOpenFileDialog();

}  // namespace platform
