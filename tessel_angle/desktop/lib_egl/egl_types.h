#pragma once

// The EGL errors, frame-buffer configuration attributes and pbuffer-surface attributes as named
// values, with their EGL constants and text forms ("EglError.badMatch").

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessel_angle {

// An operation is given a value it has no mapping for. what() is "Unsupported value: " + value.
class UnsupportedValueError : public std::logic_error {
 public:
  explicit UnsupportedValueError(std::int64_t value);
};

enum class EglError : std::int32_t {
  success = 0x3000,
  notInitialized = 0x3001,
  badAccess = 0x3002,
  badAlloc = 0x3003,
  badAttribute = 0x3004,
  badConfig = 0x3005,
  badContext = 0x3006,
  badCurrentSurface = 0x3007,
  badDisplay = 0x3008,
  badMatch = 0x3009,
  badNativePixmap = 0x300A,
  badNativeWindow = 0x300B,
  badParameter = 0x300C,
  badSurface = 0x300D,
  contextLost = 0x300E,
};

// The EglError of an EGL error code; any other code throws UnsupportedValueError.
EglError toEglError(std::int32_t code);
// Whether `code` is one of the table's codes.
bool isKnownEglError(std::int32_t code) noexcept;
constexpr std::int32_t eglErrorCode(EglError error) noexcept { return static_cast<std::int32_t>(error); }
QString toString(EglError error);  // "EglError.badSurface"

enum class EglConfigAttribute : std::int32_t {
  bufferSize = 0x3020,
  alphaSize = 0x3021,
  blueSize = 0x3022,
  greenSize = 0x3023,
  redSize = 0x3024,
  depthSize = 0x3025,
  stencilSize = 0x3026,
  configCaveat = 0x3027,
  configId = 0x3028,
  level = 0x3029,
  nativeRenderable = 0x302D,
  samples = 0x3031,
  sampleBuffers = 0x3032,
  surfaceType = 0x3033,
  transparentType = 0x3034,
  transparentBlueValue = 0x3035,
  transparentGreenValue = 0x3036,
  transparentRedValue = 0x3037,
  bindToTextureRgb = 0x3039,
  bindToTextureRgba = 0x303A,
  minSwapInterval = 0x303B,
  maxSwapInterval = 0x303C,
  luminanceSize = 0x303D,
  alphaMaskSize = 0x303E,
  colorBufferType = 0x303F,
  renderableType = 0x3040,
  matchNativePixmap = 0x3041,
  conformant = 0x3042,
};
constexpr std::int32_t eglConstant(EglConfigAttribute a) noexcept { return static_cast<std::int32_t>(a); }
QString toString(EglConfigAttribute attribute);  // "EglConfigAttribute.redSize"

enum class EglSurfaceAttributes {
  width,
  height,
  largestPbuffer,
  textureFormat,
  textureTarget,
  mipmapTexture,
  vgColorspace,
  vgAlphaFormat,
  glColorspace,
};
std::int32_t toIntValue(EglSurfaceAttributes attribute);
QString toString(EglSurfaceAttributes attribute);  // "EglSurfaceAttributes.width"

// Attribute maps keep their order: the list handed to EGL follows it.
using EglConfigAttributes = std::vector<std::pair<EglConfigAttribute, std::int64_t>>;
using EglSurfaceAttributeMap = std::vector<std::pair<EglSurfaceAttributes, std::int64_t>>;
// "{EglConfigAttribute.redSize: 8, EglConfigAttribute.greenSize: 8}"
QString toString(const EglConfigAttributes& attributes);

struct EglInitializeResult {
  int major = 0;
  int minor = 0;
  QString toString() const { return QString::number(major) + QLatin1Char('.') + QString::number(minor); }
};

// How a native handle is written in messages: "null" or its address in hexadecimal ("0x5581ab30").
QString handleText(const void* handle);

}  // namespace tessel_angle
