#pragma once

// The application style: Qt's standard widgets drawn in the design system's looks. Input fields
// and combo boxes are inset-filled rounded fields whose border turns accent with focus; scroll
// bars are a slim rounded thumb on a transparent track; push buttons are filled (the default
// button), outlined, or text buttons (flat); tooltips and popup menus are rounded panels;
// dividers are one-pixel lines in the border colour. Every colour is read, when painting, from
// the token set in force for the widget (a brightness forced on an ancestor included), so the
// looks follow the theme mode without restyling anything.
//
// The standard icons (the file dialogs' buttons and places, the dialog buttons) are made once
// each: Qt looks each up in the icon theme on every call, and one the theme lacks costs a search
// of every folder of the theme (hicolor has about 650), which made every file dialog take a
// hundred milliseconds of the window's time to open.

#include <QHash>
#include <QIcon>
#include <QProxyStyle>

class LumaverilStyle : public QProxyStyle {
  Q_OBJECT

 public:
  // Over Qt's Fusion style, which draws whatever this style leaves alone.
  LumaverilStyle();

  void polish(QWidget* widget) override;
  void unpolish(QWidget* widget) override;

  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget = nullptr) const override;
  QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  // Asked without a style option: the icon made the first time (it depends on nothing that
  // changes while the program runs); with one, as Fusion gives it.
  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;

 private:
  mutable QHash<int, QIcon> standardIcons_;
};

// Gives the application the design system's style, and the palette and fonts of the current
// theme mode; follows every later change of the mode and of the screen scale. Idempotent.
void installLumaverilApplicationTheme();
