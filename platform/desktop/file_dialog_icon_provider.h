#pragma once

// What the desktop file dialogs show for each entry (its icon and its type) without opening the
// entry. The toolkit's own provider guesses a file's type from its first bytes when its name
// does not settle it, and the dialog asks on the UI thread as a typed path is completed: a read
// of /proc/kmsg, a named pipe or a device then never returns and the window is stuck for good.
// This one names a file's type from its name alone, so a dialog lists any folder (/proc, /sys,
// /dev, a folder of pipes and sockets) without reading a byte of what it lists.
//
//   dialog->setIconProvider(&fileDialogIconProvider());

#include <QFileIconProvider>
#include <QMimeDatabase>

namespace platform {

class FileDialogIconProvider final : public QFileIconProvider {
 public:
  FileDialogIconProvider();
  // Folders and drives as the toolkit shows them (their contents are not read for that); any
  // other entry by the type its name gives, with the theme's icon for that type, else the plain
  // file icon.
  QIcon icon(const QFileInfo& info) const override;
  QIcon icon(IconType type) const override;
  QString type(const QFileInfo& info) const override;

 private:
  // Whether the toolkit's own answer is safe: a folder or a drive.
  static bool isFolder(const QFileInfo& info);

  QMimeDatabase types_;
};

// The provider the dialogs of the process share (the dialog's listing thread uses it too; its
// answers depend on nothing but the entry's name and kind). Lives as long as the process.
FileDialogIconProvider& fileDialogIconProvider();

}  // namespace platform
