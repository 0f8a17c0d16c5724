#pragma once

// How the desktop file dialogs (open and save) look and list, set up once on a new dialog:
//
// - the toolkit's own dialog (not a native one), with fileDialogIconProvider()
//   (file_dialog_icon_provider.h): it lists without opening or searching anything per entry;
// - its detail columns in Chinese and wide enough for what they hold: a file's size as "38 字节",
//   "1.2 KB", "3.4 MB" (a folder's left empty), its type by the provider's Chinese names, its
//   modification time as "2026-12-17 23:45"; the name column takes the rest;
// - a size that shows those columns whole, within the window it opens over;
// - a component key on each of its controls ("file-dialog.name", "file-dialog.accept", ...), so
//   that the UI snapshot of a diagnostics run names it as any other control.
//
//   auto* dialog = new QFileDialog(window, title);
//   prepareDesktopFileDialog(dialog);

#include <QString>

#include <cstdint>

class QFileDialog;

namespace platform {

void prepareDesktopFileDialog(QFileDialog* dialog);

// The size column's text of a file of `bytes` ("38 字节", "1.2 KB", "3.4 MB", "1.0 GB").
QString fileDialogSizeText(std::int64_t bytes);

}  // namespace platform
