#pragma once

// What the desktop file dialogs show for each entry (its icon and its type) without opening the
// entry and without searching anything. The toolkit's own provider guesses a file's type from its
// first bytes when its name does not settle it, and the dialog asks on the UI thread as a typed
// path is completed: a read of /proc/kmsg, a named pipe or a device then never returns and the
// window is stuck for good. This one names a file's type from its name alone, so a dialog lists
// any folder (/proc, /sys, /dev, a folder of pipes and sockets) without reading a byte of what it
// lists.
//
// The dialog's model also asks for every entry it updates on the UI thread (as a folder is listed,
// as its files change, as a chosen file's folder is read on accept). A theme icon for each type
// was looked up there: a type the icon theme lacks costs a search of every folder of the theme
// (hicolor has about 650, two file kinds each) for the type's name and each of its fallbacks,
// 5-15 ms a file, which held the window for a second on a folder of a few dozen files. So every
// entry takes one of three icons made once (folder, drive, file), and its type is a Chinese name
// from a fixed table: nothing is looked up per entry.
//
//   dialog->setIconProvider(&fileDialogIconProvider());

#include <QFileIconProvider>
#include <QIcon>
#include <QMimeDatabase>

namespace platform {

class FileDialogIconProvider final : public QFileIconProvider {
 public:
  FileDialogIconProvider();
  // Folders and the root by the toolkit's folder and drive icons; any other entry by the plain
  // file icon. The same three icons every time, on any thread.
  QIcon icon(const QFileInfo& info) const override;
  QIcon icon(IconType type) const override;
  // A Chinese name of the entry's kind: "文件夹", "管道", "套接字", "设备文件", a name for the
  // program's own file types ("JSON 文件", "积木程序", ...), else the extension in capitals
  // followed by " 文件", else "文件".
  QString type(const QFileInfo& info) const override;

  // The names type() gives for folders, special files and the program's own file types, and one
  // for a four-letter extension: the dialogs size their type column by the widest.
  static QStringList sampleTypeNames();

 private:
  // Whether the entry is a folder or a drive.
  static bool isFolder(const QFileInfo& info);

  QIcon folder_;
  QIcon drive_;
  QIcon file_;
  QIcon computer_;
  QIcon desktop_;
  QIcon trashcan_;
  QIcon network_;
  QMimeDatabase types_;
};

// The provider the dialogs of the process share (the dialog's listing thread uses it too; its
// answers depend on nothing but the entry's name and kind). Made on the UI thread the first time
// a dialog asks for it; lives as long as the process.
FileDialogIconProvider& fileDialogIconProvider();

}  // namespace platform
