#pragma once

// GL object handles of the rendering context: plain values holding a GL name. A handle owns
// nothing; the object lives until the matching delete operation.

#include <QString>

#include <cstdint>

namespace tessel_angle {

struct Buffer { std::uint32_t id = 0; };
struct VertexArrayObject { std::uint32_t id = 0; };
struct WebGLTexture { std::uint32_t id = 0; };
struct Framebuffer { std::uint32_t id = 0; };
struct Renderbuffer { std::uint32_t id = 0; };
struct WebGLShader { std::uint32_t id = 0; };
struct Program { std::uint32_t id = 0; };
// A uniform or attribute location; -1 when the name is not active.
struct UniformLocation { std::int32_t id = -1; };
// The integer answer of a program query.
struct WebGLParameter { std::int32_t id = 0; };

struct ActiveInfo {
  QString name;
  std::int32_t size = 0;
  std::uint32_t type = 0;
};

struct ShaderPrecisionFormat {
  int precision = 1;
};

}  // namespace tessel_angle
