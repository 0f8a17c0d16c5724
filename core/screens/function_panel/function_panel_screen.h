#pragma once

// The shell's apps page ("应用与能力中心"): a header with the gallery and capability center
// buttons, and a grid of nine feature cards. For every card the panel works out whether the
// feature can be used now (arm connected, end camera with the capability the product profile
// names, the capability package's status) and shows it; a tap runs the gate (camera notice,
// preflight dialog, plugin hint) and then opens the feature's page over the shell, or says that
// the feature is still in development. The panel keeps no state of its own: the entries are
// fixed, everything else is worked out again whenever a watched provider changes.
//
//   composition.appsPageBuilder = [] { return new FunctionPanelScreen(); };

#include "core/models/arm_enums.h"
#include "core/models/text_map.h"
#include "core/screens/function_panel/function_app_card.h"
#include "core/screens/function_panel/function_panel_plugins.h"
#include "core/widgets/shell/shell_page.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <vector>

class LumaverilDialogButton;
class LumaverilLabel;
class LumaverilStatusPill;
class QGridLayout;
class QBoxLayout;
class QHBoxLayout;
class QScrollArea;

namespace platform {
class ProviderContainer;
}

// Makes a new page.
using FunctionPageBuilder = std::function<QWidget*()>;

// One feature card's fixed record.
struct FunctionEntry {
  QString id;
  QString title;
  QString subtitle;
  FunctionGlyph icon = FunctionGlyph::grid;
  FunctionPageBuilder screen;  // none: the feature is still in development
  bool requiresConnection = false;
  bool requiresCamera = false;
  std::optional<QString> requiredCameraCapability;
  std::optional<QString> pluginId;
};

// The pages the panel opens, as this build has them. A page that is not part of the application
// yet is none: a placeholder titled with the feature's name opens in its place
// (FunctionPlaceholderScreen), so that its card can be tried through the whole gate.
struct FunctionPanelPages {
  FunctionPageBuilder blocks;
  FunctionPageBuilder teaching;
  FunctionPageBuilder vr;
  FunctionPageBuilder printPickup;
  FunctionPageBuilder assembly;
  FunctionPageBuilder grasp;
  FunctionPageBuilder handEye;
  FunctionPageBuilder appStore;      // the program gallery ("应用商城")
  FunctionPageBuilder pluginCenter;  // the capability center ("能力中心")

  // Pages that read providers read them from `container`.
  static FunctionPanelPages standard(platform::ProviderContainer& container);
};

// The nine entries in display order; a feature page missing from `pages` is a placeholder.
std::vector<FunctionEntry> functionPanelEntries(const FunctionPanelPages& pages);

// What a build of the panel reads.
struct FunctionPanelInputs {
  bool connected = false;
  std::optional<core::TextMap> selectedRobot;
  std::set<QString> cameraCapabilities;
  std::vector<core::FunctionPanelPluginView> plugins;
};

// The state of one card.
struct FunctionCardState {
  bool connected = false;
  core::CameraConnectionMode cameraMode = core::CameraConnectionMode::autoDetect;
  bool cameraAvailable = false;
  bool enabled = false;
  bool inDevelopment = false;
  std::optional<core::FunctionPanelPluginView> pluginView;
  QString shownSubtitle;
};

FunctionCardState functionCardState(const FunctionEntry& entry, const FunctionPanelInputs& inputs);

class FunctionPanelScreen : public ShellPage {
  Q_OBJECT

 public:
  static constexpr int kMaxContentWidth = 1280;
  static constexpr int kGridGap = 16;
  static constexpr double kCardHeight = 182;
  static constexpr int kHeaderSideBySideWidth = 640;

  // On the application's container, with this build's pages.
  explicit FunctionPanelScreen(QWidget* parent = nullptr);
  // On `container`, with this build's pages.
  explicit FunctionPanelScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  FunctionPanelScreen(platform::ProviderContainer& container, FunctionPanelPages pages, QWidget* parent = nullptr);
  ~FunctionPanelScreen() override;

  const std::vector<FunctionEntry>& entries() const { return entries_; }
  _FunctionAppCard* card(const QString& id) const;
  int columnCount() const { return columns_; }
  bool headerSideBySide() const;
  QString headerStatusText() const;
  QString countText() const;
  // The card height for the current text scale factor (taken as at least 1).
  static int cardHeightFor(double textScaleFactor);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Header;

  FunctionPanelInputs readInputs() const;
  void rebuild();
  void relayout();
  QCoro::Task<void> tap(int index);
  void openPage(const QWidget* context, const FunctionPageBuilder& page, const QString& title);

  platform::ProviderContainer& container_;
  FunctionPanelPages pages_;
  std::vector<FunctionEntry> entries_;
  std::vector<_FunctionAppCard*> cards_;
  Header* header_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QHBoxLayout* centre_ = nullptr;
  QWidget* column_ = nullptr;
  QWidget* grid_ = nullptr;
  QGridLayout* gridLayout_ = nullptr;
  LumaverilLabel* status_ = nullptr;
  LumaverilStatusPill* count_ = nullptr;
  int columns_ = 0;
  int cardHeight_ = 0;
};
