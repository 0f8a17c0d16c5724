/*
 * Turns EGL constants and native handles into the text used in messages, and checks raw error
 * codes before they become enum values. Error and config-attribute names are found by searching
 * tables that pair value and name, while surface attributes index their table directly, so that
 * table's order must follow the enum's. The text of a whole attribute list is assembled from the
 * text of each single attribute. Nothing here keeps state beyond the constant tables.
 */
#include "tessel_angle/desktop/lib_egl/egl_types.h"

#include <string>

namespace tessel_angle {

// The value is written in decimal, so the code 0x322B reads "Unsupported value: 12843".
UnsupportedValueError::UnsupportedValueError(std::int64_t value)
    : std::logic_error("Unsupported value: " + std::to_string(value)) {}

namespace {
struct ErrorName {
  EglError error;
  const char* name;
};
constexpr ErrorName kErrors[] = {
    {EglError::success, "success"},
    {EglError::notInitialized, "notInitialized"},
    {EglError::badAccess, "badAccess"},
    {EglError::badAlloc, "badAlloc"},
    {EglError::badAttribute, "badAttribute"},
    {EglError::badConfig, "badConfig"},
    {EglError::badContext, "badContext"},
    {EglError::badCurrentSurface, "badCurrentSurface"},
    {EglError::badDisplay, "badDisplay"},
    {EglError::badMatch, "badMatch"},
    {EglError::badNativePixmap, "badNativePixmap"},
    {EglError::badNativeWindow, "badNativeWindow"},
    {EglError::badParameter, "badParameter"},
    {EglError::badSurface, "badSurface"},
    {EglError::contextLost, "contextLost"},
};

// Searched rather than indexed, because the constants have gaps: level is 0x3029 and the next one,
// nativeRenderable, is 0x302D.
struct AttributeName {
  EglConfigAttribute attribute;
  const char* name;
};
constexpr AttributeName kAttributes[] = {
    {EglConfigAttribute::bufferSize, "bufferSize"},
    {EglConfigAttribute::alphaSize, "alphaSize"},
    {EglConfigAttribute::blueSize, "blueSize"},
    {EglConfigAttribute::greenSize, "greenSize"},
    {EglConfigAttribute::redSize, "redSize"},
    {EglConfigAttribute::depthSize, "depthSize"},
    {EglConfigAttribute::stencilSize, "stencilSize"},
    {EglConfigAttribute::configCaveat, "configCaveat"},
    {EglConfigAttribute::configId, "configId"},
    {EglConfigAttribute::level, "level"},
    {EglConfigAttribute::nativeRenderable, "nativeRenderable"},
    {EglConfigAttribute::samples, "samples"},
    {EglConfigAttribute::sampleBuffers, "sampleBuffers"},
    {EglConfigAttribute::surfaceType, "surfaceType"},
    {EglConfigAttribute::transparentType, "transparentType"},
    {EglConfigAttribute::transparentBlueValue, "transparentBlueValue"},
    {EglConfigAttribute::transparentGreenValue, "transparentGreenValue"},
    {EglConfigAttribute::transparentRedValue, "transparentRedValue"},
    {EglConfigAttribute::bindToTextureRgb, "bindToTextureRgb"},
    {EglConfigAttribute::bindToTextureRgba, "bindToTextureRgba"},
    {EglConfigAttribute::minSwapInterval, "minSwapInterval"},
    {EglConfigAttribute::maxSwapInterval, "maxSwapInterval"},
    {EglConfigAttribute::luminanceSize, "luminanceSize"},
    {EglConfigAttribute::alphaMaskSize, "alphaMaskSize"},
    {EglConfigAttribute::colorBufferType, "colorBufferType"},
    {EglConfigAttribute::renderableType, "renderableType"},
    {EglConfigAttribute::matchNativePixmap, "matchNativePixmap"},
    {EglConfigAttribute::conformant, "conformant"},
};

struct SurfaceAttribute {
  const char* name;
  std::int32_t constant;
};
// Indexed by EglSurfaceAttributes.
constexpr SurfaceAttribute kSurfaceAttributes[] = {
    {"width", 0x3057},         {"height", 0x3056},        {"largestPbuffer", 0x3058},
    {"textureFormat", 0x3080}, {"textureTarget", 0x3081}, {"mipmapTexture", 0x3082},
    {"vgColorspace", 0x3087},  {"vgAlphaFormat", 0x3088}, {"glColorspace", 0x309D},
};
}  // namespace

EglError toEglError(std::int32_t code) {
  // The check has to come before the cast, which would accept any 32-bit number and yield an
  // EglError without a name.
  if (!isKnownEglError(code)) throw UnsupportedValueError(code);
  return static_cast<EglError>(code);
}

// Two comparisons are enough because the enumerators run without a gap from 0x3000 to 0x300E.
// 0x300D passes, 0x322B lies above the end and fails. An error code added outside that run would
// need its own test here.
bool isKnownEglError(std::int32_t code) noexcept {
  return code >= eglErrorCode(EglError::success) && code <= eglErrorCode(EglError::contextLost);
}

QString toString(EglError error) {
  for (const auto& e : kErrors) {
    if (e.error == error) return QStringLiteral("EglError.") + QLatin1String(e.name);
  }
  return QStringLiteral("EglError.unknown");
}

QString toString(EglConfigAttribute attribute) {
  for (const auto& a : kAttributes) {
    if (a.attribute == attribute) return QStringLiteral("EglConfigAttribute.") + QLatin1String(a.name);
  }
  return QStringLiteral("EglConfigAttribute.unknown");
}

// The enumerator is the table index, with no bounds check, so it must be a declared one: height is
// 1 and gives 0x3056.
std::int32_t toIntValue(EglSurfaceAttributes attribute) {
  return kSurfaceAttributes[static_cast<int>(attribute)].constant;
}

QString toString(EglSurfaceAttributes attribute) {
  return QStringLiteral("EglSurfaceAttributes.") + QLatin1String(kSurfaceAttributes[static_cast<int>(attribute)].name);
}

// Pairs appear in the order given and a repeated attribute is written twice; an empty list gives
// "{}".
QString toString(const EglConfigAttributes& attributes) {
  QString text = QStringLiteral("{");
  bool first = true;
  for (const auto& [attribute, value] : attributes) {
    if (!first) text += QStringLiteral(", ");
    first = false;
    text += toString(attribute) + QStringLiteral(": ") + QString::number(value);
  }
  return text + QLatin1Char('}');
}

QString handleText(const void* handle) {
  if (handle == nullptr) return QStringLiteral("null");
  // quintptr is as wide as a pointer, so no address bits are lost. The digits are not padded:
  // address 255 reads "0xff".
  return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(handle), 16);
}

}  // namespace tessel_angle
