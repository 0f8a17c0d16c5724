#pragma once

// The current theme: a process-wide light/dark holder with a change signal, the token lookup
// every component uses (`lvTokens`), and the design system's fonts and text styles.

#include "core/theme/lumaveril_theme_tokens.h"

#include <QColor>
#include <QFont>
#include <QObject>
#include <QStringList>

#include <optional>

class QWidget;

// Holds the application's light/dark choice for the whole process. Every start is light.
// Components repaint on `brightnessChanged`.
class LumaverilThemeMode : public QObject {
  Q_OBJECT

 public:
  // A holder of its own (the application uses instance()); starts light.
  explicit LumaverilThemeMode(QObject* parent = nullptr) : QObject(parent) {}
  static LumaverilThemeMode& instance();

  LumaverilBrightness brightness() const { return brightness_; }
  // Stores the choice and always notifies, even when it did not change.
  void setBrightness(LumaverilBrightness brightness);

 signals:
  void brightnessChanged(LumaverilBrightness brightness);

 private:
  LumaverilBrightness brightness_ = LumaverilBrightness::light;
};

// The token set of the current theme.
const LumaverilThemeTokens& lvTokens();

// The token set for `widget`: a brightness forced on the widget or one of its ancestors
// (setLumaverilBrightnessOverride) wins over the process-wide choice.
const LumaverilThemeTokens& lvTokens(const QWidget* widget);

// Forces a brightness on `widget` and everything below it (none: follow the process-wide
// choice again), gives that subtree the set's palette (standard widgets follow it) and
// repaints it. Widgets below learn of it through a palette change.
void setLumaverilBrightnessOverride(QWidget* widget, std::optional<LumaverilBrightness> brightness);

// A text style: the font and the colour to draw it in.
struct LumaverilTextStyle {
  QFont font;
  QColor color;
};

// Font families of the interface (brand sans with its Chinese face first) and of figures (the
// same faces: their default digits are tabular).
QStringList lumaverilFontFamilies();
QStringList lumaverilMonoFontFamilies();

// The brand font at `pixelSize` logical pixels and the given weight; letterSpacing in pixels.
QFont lumaverilFont(double pixelSize, QFont::Weight weight = QFont::Normal, double letterSpacing = 0);

// The style of numbers, times, serials and codes: the proportional brand face with tabular
// figures, so that changing values do not shift sideways. Default weight w500.
LumaverilTextStyle lumaverilMonoStyle(const QColor& color, double fontSize, QFont::Weight fontWeight = QFont::Medium);

// Emphasis weight w600 and strong weight w700 of the design system.
QFont::Weight lumaverilEmphasisWeight();
QFont::Weight lumaverilStrongWeight();
