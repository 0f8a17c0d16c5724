#include "core/theme/lumaveril_theme.h"

#include "core/theme/lumaveril_theme_builder.h"

#include <QWidget>

namespace {
constexpr const char* kOverrideProperty = "lumaverilBrightness";
}

LumaverilThemeMode& LumaverilThemeMode::instance() {
  static LumaverilThemeMode* mode = new LumaverilThemeMode();  // lives for the process
  return *mode;
}

void LumaverilThemeMode::setBrightness(LumaverilBrightness brightness) {
  brightness_ = brightness;
  emit brightnessChanged(brightness);
}

const LumaverilThemeTokens& lvTokens() {
  return LumaverilThemeTokens::forBrightness(LumaverilThemeMode::instance().brightness());
}

const LumaverilThemeTokens& lvTokens(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant forced = w->property(kOverrideProperty);
    if (forced.isValid()) return LumaverilThemeTokens::forBrightness(static_cast<LumaverilBrightness>(forced.toInt()));
  }
  return lvTokens();
}

void setLumaverilBrightnessOverride(QWidget* widget, std::optional<LumaverilBrightness> brightness) {
  if (widget == nullptr) return;
  widget->setProperty(kOverrideProperty, brightness ? QVariant(static_cast<int>(*brightness)) : QVariant());
  // Standard widgets below take the forced set's palette (none: the application's again); the
  // palette change also tells every widget below that its token set changed.
  widget->setPalette(brightness ? lumaverilPalette(LumaverilThemeTokens::forBrightness(*brightness)) : QPalette());
  widget->update();
  for (QWidget* child : widget->findChildren<QWidget*>()) child->update();
}

QStringList lumaverilFontFamilies() {
  return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")};
}

// Figures use the brand face itself: Noto Sans CJK SC, like DejaVu Sans behind it, draws its
// default digits on one common advance, which is what keeps changing numbers in place (Qt
// cannot switch the "tnum" feature on). Letters in codes stay proportional.
QStringList lumaverilMonoFontFamilies() { return lumaverilFontFamilies(); }

namespace {
QFont makeFont(const QStringList& families, double pixelSize, QFont::Weight weight, double letterSpacing) {
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  // Logical pixels: Qt's logical DPI is 96 on every platform this runs on.
  font.setPointSizeF(pixelSize > 0 ? pixelSize * 0.75 : 0.75);
  font.setWeight(weight);
  // The CJK face has Regular, Medium (500) and Bold (700) but no SemiBold: the emphasis weight
  // w600 takes the nearest heavier face, Bold, as text matching does for weights above 500;
  // left to itself Qt would pick Medium, and w600 would look like w500.
  if (weight > QFont::Medium && weight < QFont::Bold) font.setStyleName(QStringLiteral("Bold"));
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}
}  // namespace

QFont lumaverilFont(double pixelSize, QFont::Weight weight, double letterSpacing) {
  return makeFont(lumaverilFontFamilies(), pixelSize, weight, letterSpacing);
}

LumaverilTextStyle lumaverilMonoStyle(const QColor& color, double fontSize, QFont::Weight fontWeight) {
  return {makeFont(lumaverilMonoFontFamilies(), fontSize, fontWeight, 0), color};
}

QFont::Weight lumaverilEmphasisWeight() { return QFont::DemiBold; }
QFont::Weight lumaverilStrongWeight() { return QFont::Bold; }
