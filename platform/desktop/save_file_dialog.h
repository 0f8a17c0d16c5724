#pragma once

// The platform's save-file dialog: asks the user where to save a file and answers with the
// chosen path, or nothing when the dialog is cancelled. Pages hold a SaveFileDialog so that a
// test can answer in the user's place (ScriptedSaveFileDialog); the application uses
// DesktopSaveFileDialog.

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

struct SaveFileRequest {
  QString title;              // the dialog's title
  QString suggestedName;      // the file name offered at first
  QStringList extensions;     // allowed extensions without the dot ("jsonl"); empty: any file
};

class SaveFileDialog {
 public:
  virtual ~SaveFileDialog() = default;
  // Shows the dialog over the window of `parent` (none: on its own) and completes with the
  // chosen path, or nothing when the user cancelled or the window went away. Never runs a nested
  // event loop. Fails only when the platform cannot show a dialog.
  virtual QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) = 0;
};

// Qt's file dialog, window-modal over the parent's window, listing only files of the allowed
// extensions. A name typed without any extension gets the first allowed one appended.
// It lists without opening what it lists (file_dialog_icon_provider.h): /proc, /sys, /dev and
// folders of pipes or sockets are listed like any other.
// It opens in fileDialogStartFolder() (file_dialog_folder.h) and remembers the chosen file's folder.
class DesktopSaveFileDialog final : public SaveFileDialog {
 public:
  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override;
};

// Answers in the user's place: each call takes the next scripted answer (a path, nothing for a
// cancel, or an error to fail with); without one left it answers nothing. Records the requests.
class ScriptedSaveFileDialog final : public SaveFileDialog {
 public:
  using Answer = std::variant<std::optional<QString>, std::exception_ptr>;

  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override;

  void answer(std::optional<QString> path) { answers_.append(Answer(std::move(path))); }
  void fail(std::exception_ptr error) { answers_.append(Answer(std::move(error))); }
  const QList<SaveFileRequest>& requests() const { return requests_; }

 private:
  QList<Answer> answers_;
  QList<SaveFileRequest> requests_;
};

// A DesktopSaveFileDialog shared by the whole process.
std::shared_ptr<SaveFileDialog> desktopSaveFileDialog();

}  // namespace platform
