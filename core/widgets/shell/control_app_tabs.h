#pragma once

// The shell's tabs: which tabs a layout shows, in which order, and each tab's label, icon and
// component key.

#include "core/widgets/shell/control_app_shell_icons.h"

#include <QString>

#include <vector>

// In this order. `peripheral` is never shown.
enum class ControlAppTab { connection, joints, teaching, pose, interaction, peripheral, camera, apps, logs };

// "connection", "joints", ...
QString name(ControlAppTab tab);
// "ControlAppTab.connection", ...
QString textForm(ControlAppTab tab);
// "shell.navigation." + name
QString navigationKey(ControlAppTab tab);
// "连接", "关节", "示教", "姿态", "交互", "外设", "末端画面", "应用", "日志"
QString navLabelForTab(ControlAppTab tab);
ShellGlyph navIconForTab(ControlAppTab tab);
// connection and logs work without a connected arm.
bool isUsableWithoutConnection(ControlAppTab tab);
// joints, teaching, pose and interaction show a 3D stage under the floating status bar.
bool hasSceneStage(ControlAppTab tab);

// A new list on each call:
//   compact: connection, interaction, teaching, [camera], apps, logs
//   wide:    connection, joints, teaching, pose, interaction, [camera], apps, logs
std::vector<ControlAppTab> controlAppTabsForLayout(bool compact, bool hasCameraTab);

// Whether a group divider stands before position `index`: never in the compact layout, at the
// first position or past the end; else when the tab before is one of connection, joints,
// teaching, pose and the tab at `index` is none of them.
bool shouldInsertGroupDivider(const std::vector<ControlAppTab>& tabs, int index, bool compact);

// The position of `tab` in `tabs`, or -1.
int indexOfTab(const std::vector<ControlAppTab>& tabs, ControlAppTab tab);
