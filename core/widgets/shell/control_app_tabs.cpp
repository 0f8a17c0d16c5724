/*
 * Gives every shell tab its identifiers, label and glyph, and builds the ordered tab list for the
 * compact and the wide layout. Nothing here keeps state: each result follows from the arguments
 * alone. The divider and position functions work on a list the caller passes in, so a position
 * means something only against the list it was taken from.
 */
#include "core/widgets/shell/control_app_tabs.h"

#include <algorithm>

// The base of textForm() and navigationKey(): changing a string here changes both of those as
// well. The switch has no default label, so a compiler that warns about unhandled enumerators can
// point at a newly added tab.
QString name(ControlAppTab tab) {
  switch (tab) {
    case ControlAppTab::connection: return QStringLiteral("connection");
    case ControlAppTab::joints: return QStringLiteral("joints");
    case ControlAppTab::teaching: return QStringLiteral("teaching");
    case ControlAppTab::pose: return QStringLiteral("pose");
    case ControlAppTab::interaction: return QStringLiteral("interaction");
    case ControlAppTab::peripheral: return QStringLiteral("peripheral");
    case ControlAppTab::camera: return QStringLiteral("camera");
    case ControlAppTab::apps: return QStringLiteral("apps");
    case ControlAppTab::logs: return QStringLiteral("logs");
  }
  // Reached only by a value that is none of the enumerators, such as a bad cast.
  return QStringLiteral("connection");
}

QString textForm(ControlAppTab tab) { return QStringLiteral("ControlAppTab.") + name(tab); }

QString navigationKey(ControlAppTab tab) { return QStringLiteral("shell.navigation.") + name(tab); }

QString navLabelForTab(ControlAppTab tab) {
  switch (tab) {
    case ControlAppTab::connection: return QStringLiteral("连接");
    case ControlAppTab::joints: return QStringLiteral("关节");
    case ControlAppTab::teaching: return QStringLiteral("示教");
    case ControlAppTab::pose: return QStringLiteral("姿态");
    case ControlAppTab::interaction: return QStringLiteral("交互");
    case ControlAppTab::peripheral: return QStringLiteral("外设");
    case ControlAppTab::camera: return QStringLiteral("末端画面");
    case ControlAppTab::apps: return QStringLiteral("应用");
    case ControlAppTab::logs: return QStringLiteral("日志");
  }
  // Unlike name(), an unknown value gets a null string here, not the connection tab's text.
  return {};
}

ShellGlyph navIconForTab(ControlAppTab tab) {
  switch (tab) {
    case ControlAppTab::connection: return ShellGlyph::wifi;
    case ControlAppTab::joints: return ShellGlyph::sliders;
    case ControlAppTab::teaching: return ShellGlyph::waveform;
    case ControlAppTab::pose: return ShellGlyph::moveArrows;
    case ControlAppTab::interaction: return ShellGlyph::cube;
    case ControlAppTab::peripheral: return ShellGlyph::link;
    case ControlAppTab::camera: return ShellGlyph::camera;
    case ControlAppTab::apps: return ShellGlyph::grid;
    case ControlAppTab::logs: return ShellGlyph::document;
  }
  return ShellGlyph::wifi;
}

bool isUsableWithoutConnection(ControlAppTab tab) {
  return tab == ControlAppTab::connection || tab == ControlAppTab::logs;
}

bool hasSceneStage(ControlAppTab tab) {
  return tab == ControlAppTab::joints || tab == ControlAppTab::teaching || tab == ControlAppTab::pose ||
         tab == ControlAppTab::interaction;
}

std::vector<ControlAppTab> controlAppTabsForLayout(bool compact, bool hasCameraTab) {
  std::vector<ControlAppTab> tabs;
  if (compact) {
    tabs = {ControlAppTab::connection, ControlAppTab::interaction, ControlAppTab::teaching};
  } else {
    tabs = {ControlAppTab::connection, ControlAppTab::joints, ControlAppTab::teaching, ControlAppTab::pose,
            ControlAppTab::interaction};
  }
  // The camera goes ahead of apps and logs, so both move by one when it comes or goes: in the wide
  // list apps is at 5 without it and at 6 with it. Look positions up again after such a change.
  if (hasCameraTab) tabs.push_back(ControlAppTab::camera);
  tabs.push_back(ControlAppTab::apps);
  tabs.push_back(ControlAppTab::logs);
  return tabs;
}

bool shouldInsertGroupDivider(const std::vector<ControlAppTab>& tabs, int index, bool compact) {
  // Also the bounds check for both accesses below; at index 0, index - 1 would turn into a huge
  // std::size_t.
  if (compact || index <= 0 || index >= static_cast<int>(tabs.size())) return false;
  const auto inFirstGroup = [](ControlAppTab tab) {
    return tab == ControlAppTab::connection || tab == ControlAppTab::joints || tab == ControlAppTab::teaching ||
           tab == ControlAppTab::pose;
  };
  // In the wide list this holds only at index 4, where interaction follows pose.
  return inFirstGroup(tabs[static_cast<std::size_t>(index - 1)]) && !inFirstGroup(tabs[static_cast<std::size_t>(index)]);
}

// Gives the first match. A tab the layout leaves out, such as joints in the compact list, gives
// -1, so check the result before indexing with it.
int indexOfTab(const std::vector<ControlAppTab>& tabs, ControlAppTab tab) {
  const auto it = std::find(tabs.begin(), tabs.end(), tab);
  return it == tabs.end() ? -1 : static_cast<int>(it - tabs.begin());
}
