#pragma once

// Where the desktop file dialogs open: the folder the user last chose a file in (while it still
// exists), else the user's documents folder, else the home folder; never the process's working
// folder. One memory for the whole process, shared by the open and the save dialog.

#include <QString>

namespace platform {

// The folder a file dialog starts in now.
QString fileDialogStartFolder();

// Remembers the folder of `chosenFile` for the next dialog.
void rememberFileDialogFolder(const QString& chosenFile);

// Forgets the remembered folder (tests).
void forgetFileDialogFolder();

}  // namespace platform
