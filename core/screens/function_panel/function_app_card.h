#pragma once

// One card of the function panel: a clean glass card that shrinks a little while pressed and
// rises while hovered, with the feature's icon tile and one marker in a row (the capability
// package's status, "开发中", an arrow for a usable feature or a padlock), the title and the
// shown subtitle. Every card takes taps, usable or not; the panel decides what a tap does.

#include "core/screens/function_panel/function_panel_plugins.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class LumaverilLabel;
class ShellTappable;

// The icons of the panel, told by role.
enum class FunctionGlyph {
  grid,           // 2×2 grid
  waveform,
  eyeglasses,
  compass,
  printer,
  gear,
  eye,
  viewfinder,     // camera viewfinder
  raisedHand,
  arrowUpRight,
  padlock,        // closed
  shoppingBag,
  cubeBox,
};

void paintFunctionGlyph(QPainter& painter, FunctionGlyph glyph, const QRectF& box, const QColor& color);

class _FunctionAppCard : public QWidget {
  Q_OBJECT

 public:
  // The one marker at the right end of the icon row, the first that applies.
  enum class Marker { pluginStatus, inDevelopment, arrow, padlock };

  struct Model {
    QString title;
    QString subtitle;  // the shown subtitle
    FunctionGlyph icon = FunctionGlyph::grid;
    bool enabled = false;
    bool inDevelopment = false;
    std::optional<core::FunctionPanelPluginView> pluginView;
  };

  // `tapKey` keys the tap target ("app." + id), `cardKey` the card ("app.card." + id).
  _FunctionAppCard(const QString& tapKey, const QString& cardKey, std::function<void()> onTap,
                   QWidget* parent = nullptr);

  void setModel(const Model& model);
  const Model& model() const { return model_; }

  Marker marker() const;
  // The marker's text: the status label, "开发中", or empty for the arrow and the padlock.
  QString markerText() const;
  ShellTappable* tapTarget() const { return tap_; }
  QString titleText() const;
  QString subtitleText() const;
  // Colours as painted now.
  QColor titleColor() const;
  QColor subtitleColor() const;
  QColor markerColor() const;
  QColor iconColor() const;
  // The icon tile's fill (the inset fill, 65 % opaque when the card is not enabled).
  QColor iconTileFill() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class IconTile;
  class MarkerView;

  void refreshTexts();

  Model model_;
  ShellTappable* tap_ = nullptr;
  IconTile* tile_ = nullptr;
  MarkerView* marker_ = nullptr;
  LumaverilLabel* title_ = nullptr;
  LumaverilLabel* subtitle_ = nullptr;
};
