/*
 * Turns the choice of a file into an awaitable answer, taken from a Qt dialog or from a queue of
 * prepared ones. The desktop variant connects the dialog's signals to a shared result, opens the
 * dialog and suspends until one of them settles it. The scripted variant takes its answer from the
 * queue at once.
 */
#include "platform/desktop/open_file_dialog.h"

#include "platform/async/shared_result.h"
#include "platform/desktop/file_dialog_folder.h"
#include "platform/desktop/file_dialog_view.h"

#include <QFileDialog>
#include <QPointer>

namespace platform {

QCoro::Task<std::optional<QString>> DesktopOpenFileDialog::openFile(QWidget* parent, OpenFileRequest request) {
  QWidget* window = parent != nullptr ? parent->window() : nullptr;
  auto* dialog = new QFileDialog(window, request.title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The toolkit's own dialog, listing without opening or searching anything per entry, its
  // columns in Chinese, its controls keyed (file_dialog_view.h).
  prepareDesktopFileDialog(dialog);
  // Without a parent there is no window to block, so the whole application is blocked instead.
  dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setDirectory(fileDialogStartFolder());
  if (!request.extensions.isEmpty()) {
    QStringList patterns;
    // Extensions "json" and "txt" become the single filter "*.json *.txt".
    for (const QString& extension : request.extensions) patterns << QStringLiteral("*.") + extension;
    dialog->setNameFilter(patterns.join(u' '));
  }

  // Settled by the first of: a chosen file, a cancel, the dialog going away with its window.
  auto chosen = std::make_shared<SharedResult<std::optional<QString>>>(Resume::NextTurn);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [chosen, dialog](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && files.size() == 1 && !files.first().isEmpty()) {
      rememberFileDialogFolder(files.first());
      chosen->complete(files.first());
    } else {
      chosen->complete(std::nullopt);
    }
  });
  // Since closing deletes the dialog, this also fires after an ordinary finish; it matters when
  // the window takes the dialog down with it.
  QObject::connect(dialog, &QObject::destroyed, [chosen] { chosen->complete(std::nullopt); });
  dialog->open();
  co_return co_await chosen->wait();
}

QCoro::Task<std::optional<QString>> ScriptedOpenFileDialog::openFile(QWidget*, OpenFileRequest request) {
  // Recorded before an answer is looked up, so calls that fail or find none are listed too.
  requests_.append(std::move(request));
  if (answers_.isEmpty()) co_return std::nullopt;
  Answer next = answers_.takeFirst();
  if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
  co_return std::get<std::optional<QString>>(next);
}

std::shared_ptr<OpenFileDialog> desktopOpenFileDialog() {
  static const auto dialog = std::make_shared<DesktopOpenFileDialog>();
  return dialog;
}

}  // namespace platform
