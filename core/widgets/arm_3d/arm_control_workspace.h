#pragma once

// The layout of the control pages: a 3D scene behind a left glass panel and a right panel, and a
// stacked layout for narrow windows.
//
// With W × H the workspace's size and middle = W − leftPanelWidth − rightPanelWidth − 2·margin:
// - wide (middle ≥ 240, or not a number): the scene fills the area with insets
//   (leftPanelWidth + margin, topInset, rightPanelWidth + margin, bottomInset); the left panel
//   floats at (margin, topInset) with its own height, the right panel at (W − margin −
//   rightPanelWidth, topInset), reaching down to bottomInset above the bottom when
//   stretchRightPanel is set, else with its own height;
// - narrow: the scene has insets of 12 on every side and the panels are stacked under it at the
//   full width of the content (inset by margin, topInset and bottomInset). With available =
//   max(0, H − topInset − bottomInset): from 300 on, the scene box is clamp(0.45·available, 128,
//   360) high and the panels scroll below it, 16 apart, in the scroll area keyed
//   "arm.workspace.narrow"; below 300 the scene box (clamp(0.45·H, 240, 420) high) and the
//   panels all scroll in that one scroll area.
//
// The scene is made once by the builder with the first insets; later insets come through
// sceneInsetsChanged (the pages hand them on to the arm view). The panels and the scene are
// moved between the layouts, never rebuilt.

#include <QMarginsF>
#include <QPointer>
#include <QWidget>

#include <functional>

class LumaverilGlassSurface;
class QScrollArea;

struct ArmControlWorkspaceOptions {
  std::function<QWidget*(const QMarginsF& insets)> sceneBuilder;
  LumaverilGlassSurface* leftPanel = nullptr;
  QWidget* rightPanel = nullptr;
  bool stretchRightPanel = false;
  double leftPanelWidth = 240;
  double rightPanelWidth = 264;
  double margin = 16;
  double topInset = 0;
  double bottomInset = 0;

  // The panel widths, margin and insets of a page's metrics record (any record with
  // leftPanelWidth, rightPanelWidth, margin, topInset and bottomInset).
  template <typename Metrics>
  void setMetrics(const Metrics& m) {
    leftPanelWidth = m.leftPanelWidth;
    rightPanelWidth = m.rightPanelWidth;
    margin = m.margin;
    topInset = m.topInset;
    bottomInset = m.bottomInset;
  }
};

class ArmControlWorkspace : public QWidget {
  Q_OBJECT

 public:
  using Options = ArmControlWorkspaceOptions;

  explicit ArmControlWorkspace(Options options, QWidget* parent = nullptr);
  ~ArmControlWorkspace() override;

  // The pure rule: the layout of a W × H area.
  struct Layout {
    bool narrow = false;
    QMarginsF sceneInsets;
    QRectF scene;       // wide: the whole area; narrow: the scene box (in the scroll content
                        // when everything scrolls)
    QRectF leftPanel;   // wide only (narrow: stacked in the scroll area)
    QRectF rightPanel;  // wide only
    QRectF scroll;      // narrow: the scroll area
    bool everythingScrolls = false;
  };
  // `leftHeight` and `rightHeight` are the panels' own heights at their widths.
  static Layout compute(const Options& options, QSizeF size, double leftHeight, double rightHeight);

  // New panel widths, margin and insets (a page whose width class changed): lays out again; the
  // scene and the panels stay.
  void setMetrics(double leftPanelWidth, double rightPanelWidth, double margin, double topInset, double bottomInset);
  // The same from a page's metrics record (see ArmControlWorkspaceOptions::setMetrics).
  template <typename Metrics>
  void setMetrics(const Metrics& m) {
    setMetrics(m.leftPanelWidth, m.rightPanelWidth, m.margin, m.topInset, m.bottomInset);
  }

  bool isNarrow() const { return narrow_; }

 signals:
  void sceneInsetsChanged(const QMarginsF& insets);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void relayout();
  void ensureScrollArea();
  static double ownHeight(QWidget* panel, int width);

  Options options_;
  QPointer<QWidget> scene_;
  QPointer<QWidget> left_;
  QPointer<QWidget> right_;
  QPointer<QScrollArea> scroll_;
  QPointer<QWidget> scrollContent_;
  QMarginsF insets_;
  bool narrow_ = false;
  bool relayingOut_ = false;
};
