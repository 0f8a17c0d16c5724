#pragma once

// What pages and the shell share: the command a page leaves for the shell (go to the connection
// page, disconnect), and the user's light/dark choice.

#include "platform/providers/provider.h"

#include <QString>

#include <functional>
#include <optional>

namespace core {

// What a page may ask of the shell, in this order.
enum class AppShellCommand { goConnectionPage, disconnectRobot };

// "AppShellCommand.goConnectionPage", "AppShellCommand.disconnectRobot".
QString textForm(AppShellCommand command);

// The command waiting for the shell, or none. Pages write it (the operation preflight dialog);
// the shell carries it out after the current event and sets it back to none.
extern const platform::StateProvider<std::optional<AppShellCommand>> appShellCommandProvider;

// The application's theme mode, in the toolkit's order.
enum class AppThemeMode { system, light, dark };

// "ThemeMode.system", "ThemeMode.light", "ThemeMode.dark".
QString textForm(AppThemeMode mode);

// The user's choice for this run; every start is light (never saved). The shell's theme
// toggles set it to light or dark.
extern const platform::StateProvider<AppThemeMode> appThemeModeProvider;

}  // namespace core

namespace platform {
class ProviderContainer;
}

namespace core {

// Writes commands into `container`'s appShellCommandProvider (what the preflight dialog is
// given). Writing after the container is gone does nothing.
std::function<void(AppShellCommand)> appShellCommandWriter(platform::ProviderContainer& container);

}  // namespace core
