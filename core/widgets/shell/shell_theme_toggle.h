#pragma once

// The shell's light/dark switch (connection top bar and status bar): a sliding pill with a sun
// and a moon, on the right when dark. A tap flips appThemeModeProvider.

class LumaverilSlidingPillToggle;
class QWidget;

namespace platform {
class ProviderContainer;
}

// A toggle for `dark`, keyed "shell.theme-toggle"; a tap sets the container's theme mode to
// light when dark, else to dark.
LumaverilSlidingPillToggle* buildShellThemeToggle(bool dark, platform::ProviderContainer& container,
                                                  QWidget* parent = nullptr);

// Brings a toggle to `dark`: thumb side, icon colours and tooltip.
void syncShellThemeToggle(LumaverilSlidingPillToggle* toggle, bool dark);
