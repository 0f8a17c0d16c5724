#pragma once

// The brand design system's token set: every colour, the two 3D-scene colours and the three
// corner radii, in one immutable value with a dark and a light constant set.

#include <QColor>

namespace lumaveril {}

// Light or dark: which constant set a token set stands for.
enum class LumaverilBrightness { dark, light };

// Tone of a dialog, toast, pill or box. Order matters (wire of the design system).
enum class LumaverilTone { neutral, info, success, warning, danger };

// Fill of a glass surface: translucent blurred glass, opaque card, solid modal panel.
enum class LumaverilSurfaceTier { opticalGlass, cleanCard, modalSolid };

class LumaverilThemeTokens {
 public:
  LumaverilBrightness brightness = LumaverilBrightness::dark;

  // Colours, in declared order (33 of them).
  QColor canvas;
  QColor backdropCenter;
  QColor backdropMid;
  QColor glassTop;
  QColor glassBottom;
  QColor glassStrongTop;
  QColor glassStrongBottom;
  QColor card;
  QColor modal;
  QColor inset;
  QColor controlRaised;
  QColor controlFill;
  QColor hoverOverlay;
  QColor border;
  QColor glassHighlight;
  QColor textPrimary;
  QColor textSecondary;
  QColor textMuted;
  QColor accent;
  QColor accentSoft;
  QColor accentGradientStart;
  QColor accentGradientEnd;
  QColor info;
  QColor infoSoft;
  QColor actionFill;
  QColor onActionFill;
  QColor actionBorder;
  QColor danger;
  QColor dangerSoft;
  QColor success;
  QColor warning;
  QColor shadowSoft;
  QColor shadowStrong;

  // 24-bit RGB integers (no alpha) for the 3D renderer's clear and accent colours.
  int sceneBackgroundRgb = 0;
  int sceneAccentRgb = 0;

  double radiusLarge = 16;
  double radiusMedium = 9;
  double radiusSmall = 7;

  bool isDark() const { return brightness == LumaverilBrightness::dark; }

  // The two shared constant sets.
  static const LumaverilThemeTokens& dark();
  static const LumaverilThemeTokens& light();
  static const LumaverilThemeTokens& forBrightness(LumaverilBrightness b) {
    return b == LumaverilBrightness::dark ? dark() : light();
  }

  // A new set between this one (t = 0) and `other` (t = 1): colours channel by channel
  // (alpha included), radii linearly; brightness and the scene integers switch to other's at
  // t >= 0.5 (and for a NaN t). A null `other` returns this set unchanged.
  LumaverilThemeTokens lerp(const LumaverilThemeTokens* other, double t) const;
  LumaverilThemeTokens lerp(const LumaverilThemeTokens& other, double t) const { return lerp(&other, t); }

  // Older names of a few fields, kept so that pages written against them read the same value.
  const QColor& canvasGlow() const { return backdropCenter; }
  const QColor& canvasMid() const { return backdropMid; }
  const QColor& glassFillTop() const { return glassTop; }
  const QColor& glassFillBottom() const { return glassBottom; }
  const QColor& glassFillStrongTop() const { return glassStrongTop; }
  const QColor& glassFillStrongBottom() const { return glassStrongBottom; }
  const QColor& cardFill() const { return card; }
  const QColor& modalFill() const { return modal; }
  const QColor& insetFill() const { return inset; }
  const QColor& selectionFill() const { return controlRaised; }
  const QColor& secondaryFill() const { return controlFill; }
  const QColor& primaryButtonFill() const { return actionFill; }
  const QColor& primaryButtonText() const { return onActionFill; }
  const QColor& primaryButtonBorder() const { return actionBorder; }
  const QColor& shadow() const { return shadowSoft; }
  int sceneClearColor() const { return sceneBackgroundRgb; }
  int sceneAccentColor() const { return sceneAccentRgb; }

  bool operator==(const LumaverilThemeTokens& other) const;
};

// A colour with its alpha replaced by `alpha` (0..1).
QColor lumaverilWithAlpha(const QColor& color, double alpha);

// `over` painted over `under` (source-over); the result is opaque when `under` is.
QColor lumaverilComposite(const QColor& over, const QColor& under);

// Linear interpolation of two colours, every channel (alpha included), clamped to 0..1.
QColor lumaverilLerpColor(const QColor& a, const QColor& b, double t);

// Tone colour: neutral textSecondary, info, success, warning, danger.
QColor lumaverilToneColor(const LumaverilThemeTokens& tokens, LumaverilTone tone);
// Soft fill of a tone: neutral inset; info infoSoft; success/warning at a per-set alpha; danger dangerSoft.
QColor lumaverilToneSoftColor(const LumaverilThemeTokens& tokens, LumaverilTone tone);
