#pragma once

// Small helpers shared by the custom-painted components of this folder.

class QWidget;

// Repaints `widget` whenever the application switches between light and dark.
void lumaverilRepaintOnThemeChange(QWidget* widget);
