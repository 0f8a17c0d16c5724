#pragma once

// Small helpers shared by the custom-painted components of this folder.

class QWidget;

// Repaints `widget` whenever the application switches between light and dark.
void lumaverilRepaintOnThemeChange(QWidget* widget);

// A dialog is open over `widget`: a shown dialog layer ("lumaveril.dialog.barrier") of its window
// that does not hold it.
bool lumaverilUnderOpenDialog(const QWidget* widget);
