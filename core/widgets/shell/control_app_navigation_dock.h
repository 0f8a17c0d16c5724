#pragma once

// The shell's floating navigation dock: one item per tab (icon above label) on a glass surface
// at the bottom of the window, a group divider between the control tabs and the rest in the
// wide layout. Only enabled items react; a tap selects the item's position.

#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/shell/shell_tappable.h"

#include <QList>
#include <QPointer>

#include <functional>
#include <vector>

class LumaverilAnimationController;
enum class ControlAppTab;

// One item of the dock, keyed "shell.navigation." + the tab's name.
class ControlAppNavItem : public ShellTappable {
  Q_OBJECT

 public:
  static constexpr double kPressedScale = 0.94;
  static constexpr int kAnimationMs = 115;

  ControlAppNavItem(ControlAppTab tab, bool compact, QWidget* parent = nullptr);

  ControlAppTab tab() const { return tab_; }
  bool isCompact() const { return compact_; }
  bool isSelected() const { return selected_; }
  bool isItemEnabled() const { return enabled_; }
  void setSelected(bool selected);
  void setItemEnabled(bool enabled);

  // Colours as drawn at rest (animations settled) for the current tokens.
  QColor iconColor() const;
  QColor labelColor() const;
  QColor backgroundColor() const;  // transparent when neither selected nor hovered
  double iconSize() const { return compact_ ? 19 : 27; }
  double labelSize() const { return compact_ ? 10.5 : 13.5; }
  QSize minimumItemSize() const { return compact_ ? QSize(44, 46) : QSize(66, 54); }
  QString label() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void animateTo(double selected, double hovered);

  ControlAppTab tab_;
  bool compact_;
  bool selected_ = false;
  bool enabled_ = true;
  // Drawn amounts of selection and hover (0..1), eased over 115 ms.
  LumaverilAnimationController* motion_;
  double selectedFrom_ = 0, selectedTo_ = 0, hoverFrom_ = 0, hoverTo_ = 0;
};

struct ControlAppDockModel {
  std::vector<ControlAppTab> tabs;
  int selectedIndex = 0;
  bool connected = false;
  bool compact = false;
  bool fixedWidth = false;  // wide with all eight tabs and a window at least 900 wide
  bool operator==(const ControlAppDockModel&) const = default;
};

class ControlAppNavigationDock : public LumaverilGlassSurface {
  Q_OBJECT

 public:
  // Compact docks span the window with square corners (blur 28); wide ones keep the default
  // radius (blur 30). A dock is made for one of the two.
  ControlAppNavigationDock(bool compact, QWidget* parent = nullptr);

  bool isCompact() const { return compact_; }
  const ControlAppDockModel& model() const { return model_; }
  // Shows the model; `onSelect` gets the position of a tapped enabled item.
  void setModel(const ControlAppDockModel& model, std::function<void(int)> onSelect);

  const QList<ControlAppNavItem*>& items() const { return items_; }
  // Positions (item indexes) that have a group divider in front of them.
  std::vector<int> dividerPositions() const { return dividerPositions_; }
  // The dock's size for a window `windowWidth` wide: compact spans it; fixed-width mode is
  // 600×79 (light) or 592×78 (dark); otherwise as wide as its items (at most the window).
  QSize dockSizeFor(int windowWidth) const;

 private:
  void rebuildItems();
  void syncItems();

  bool compact_;
  ControlAppDockModel model_;
  bool hasModel_ = false;
  std::function<void(int)> onSelect_;
  QWidget* row_ = nullptr;
  QList<ControlAppNavItem*> items_;
  std::vector<int> dividerPositions_;
};
