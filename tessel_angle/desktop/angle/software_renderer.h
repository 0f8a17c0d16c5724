#pragma once

// Whether a GL_RENDERER string names a rasteriser that runs on the processor (Mesa's llvmpipe
// and softpipe, SwiftShader, Mesa's "software rasterizer"): there every fragment is paid for in
// CPU time, and the drawing and read-back choose the cheaper ways.

#include <QString>

namespace tessel_angle {

inline bool softwareRenderer(const char* rendererName) {
  const QString renderer = QString::fromLatin1(rendererName ? rendererName : "").toLower();
  return renderer.contains(QLatin1String("llvmpipe")) || renderer.contains(QLatin1String("softpipe")) ||
         renderer.contains(QLatin1String("swiftshader")) || renderer.contains(QLatin1String("software rasterizer"));
}

}  // namespace tessel_angle
