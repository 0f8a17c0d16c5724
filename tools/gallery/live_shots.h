#pragma once

// Screenshots of the design system in real windows: the gallery and the mock page are shown on
// the display one after the other (the mock page in the dark and in the light theme mode, with
// a dialog, the combo box's popup, a popup menu and a tooltip in turn), and the whole screen is
// captured each time. Meant for a virtual X server: windows are placed at the screen's origin.

#include <QCoro/QCoroTask>
#include <QDir>

namespace lumaveril_gallery {

// Writes the PNG files and "shots.json" into `dir`: for every shot its file, the file of the
// same scene with its sampled glass surfaces hidden ("bare", where there is one), the theme
// mode, and the screen rectangles (points have no size) of the parts worth checking, by key.
// Completes with the process exit code.
QCoro::Task<int> captureLiveShots(QDir dir);

}  // namespace lumaveril_gallery
