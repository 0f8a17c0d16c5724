/*
 * Keeps a one-place mailbox for shell commands and the current theme mode. A command written
 * before the shell has taken the last one replaces it, since nothing queues. The textForm
 * overloads return fixed identifiers, not translated labels.
 */
#include "core/providers/app_shell_providers.h"

#include "platform/providers/provider_core.h"

namespace core {

QString textForm(AppShellCommand command) {
  switch (command) {
    case AppShellCommand::goConnectionPage: return QStringLiteral("AppShellCommand.goConnectionPage");
    case AppShellCommand::disconnectRobot: return QStringLiteral("AppShellCommand.disconnectRobot");
  }
  return QStringLiteral("AppShellCommand.goConnectionPage");
}

const platform::StateProvider<std::optional<AppShellCommand>> appShellCommandProvider{
    std::optional<AppShellCommand>()};

QString textForm(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::system: return QStringLiteral("ThemeMode.system");
    case AppThemeMode::light: return QStringLiteral("ThemeMode.light");
    case AppThemeMode::dark: return QStringLiteral("ThemeMode.dark");
  }
  return QStringLiteral("ThemeMode.light");
}

const platform::StateProvider<AppThemeMode> appThemeModeProvider{AppThemeMode::light};

std::function<void(AppShellCommand)> appShellCommandWriter(platform::ProviderContainer& container) {
  // Captures the notifier handle, not the container, so the function may be kept longer than the
  // container and tests the handle on each call.
  return [holder = container.notifier(appShellCommandProvider)](AppShellCommand command) {
    if (holder.isAlive()) holder.set(command);
  };
}

}  // namespace core
