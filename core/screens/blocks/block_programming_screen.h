#pragma once

// The block programming page: a full page pushed on the shell's route stack (the apps page opens
// it without a program, the program gallery with a template). The toolbar above three panels:
// the palette (212 wide), the sequence canvas and the properties panel (300 wide) side by side
// when the window is at least 840 wide, else one of them at a time under a segmented control.
// The page cannot be popped directly: a pop request runs its exit protocol instead. Its state and
// every operation live in _BlockProgrammingScreenState; destroying the page releases its arm
// control in the background.

#include "core/models/block_program.h"
#include "core/screens/blocks/block_programming_screen_state.h"
#include "core/widgets/shell/shell_page.h"

#include <QPointer>

#include <optional>

namespace platform {
class ProviderContainer;
}
namespace core {
class _BlockCanvas;
class _BlockPalette;
class _BlockProperties;
}  // namespace core

class LumaverilGlassSurface;
class LumaverilLabel;
class LumaverilSegmentedControl;
class PageNavigator;
class QAbstractButton;
class QLineEdit;

// The window width from which the three panels stand side by side.
inline constexpr int kBlockWideLayoutMinWidth = 840;

class BlockProgrammingScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit BlockProgrammingScreen(std::optional<core::Program> initialProgram = std::nullopt, QWidget* parent = nullptr);
  BlockProgrammingScreen(platform::ProviderContainer& container, std::optional<core::Program> initialProgram,
                         QWidget* parent = nullptr);
  ~BlockProgrammingScreen() override;

  core::_BlockProgrammingScreenState& state() { return *state_; }
  // The three panels are side by side.
  bool isWideLayout() const { return wide_; }
  core::_BlockCanvas* canvas() const { return canvas_; }
  core::_BlockProperties* properties() const { return properties_; }

  void _showSnackBar(const QString& message);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void safeAreaChanged() override;

 private:
  void build();
  QWidget* buildToolbar();
  void layoutBody();
  void refresh();
  void refreshProperties();
  void onBlockReplaced(int index);
  void guardPops();

  platform::ProviderContainer& container_;
  core::_BlockProgrammingScreenState* state_ = nullptr;  // a child
  bool wide_ = true;
  QPointer<PageNavigator> guarded_;

  QWidget* toolbar_ = nullptr;
  QWidget* toolbarContent_ = nullptr;  // the toolbar's two groups in a wrapping row
  QWidget* body_ = nullptr;
  LumaverilSegmentedControl* tabs_ = nullptr;
  LumaverilGlassSurface* palettePanel_ = nullptr;
  LumaverilGlassSurface* canvasPanel_ = nullptr;
  LumaverilGlassSurface* propertiesPanel_ = nullptr;
  core::_BlockPalette* palette_ = nullptr;
  core::_BlockCanvas* canvas_ = nullptr;
  core::_BlockProperties* properties_ = nullptr;
  QLineEdit* nameField_ = nullptr;
  LumaverilLabel* count_ = nullptr;
  LumaverilLabel* gravityLabel_ = nullptr;
  QAbstractButton* gravitySwitch_ = nullptr;
  QAbstractButton* runButton_ = nullptr;
  QAbstractButton* stopButton_ = nullptr;
};
