/*
 * Draws one flat-coloured triangle over a cleared background, compiling its shaders and building
 * its buffers on each call. The work runs in one pass: clear, build the program, upload three
 * corners, draw, then release what was created. Nothing is kept between calls, and the bindings
 * made for the draw are reset at the end.
 */
#include "tools/tessel_angle_demo/triangle_scene.h"

namespace tessel_angle_demo {

namespace {
constexpr tessel_angle::GLenum kVertexShader = 0x8B31;
constexpr tessel_angle::GLenum kFragmentShader = 0x8B30;
constexpr tessel_angle::GLenum kArrayBuffer = 0x8892;
constexpr tessel_angle::GLenum kDynamicDraw = 0x88E8;
constexpr tessel_angle::GLenum kFloat = 0x1406;
constexpr tessel_angle::GLenum kTriangles = 0x0004;
constexpr tessel_angle::GLbitfield kColorAndDepth = 0x4000 | 0x0100;

// The text starts right after the opening parenthesis because GLSL ES accepts #version only at the
// very start of the source.
const char* kVertexSource = R"(#version 300 es
in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)";

const char* kFragmentSource = R"(#version 300 es
precision mediump float;
uniform vec4 fill;
out vec4 color;
void main() { color = fill; }
)";
}  // namespace

void drawTriangle(tessel_angle::RenderingContext& gl, int pixelWidth, int pixelHeight) {
  using namespace tessel_angle;
  gl.viewport(0, 0, pixelWidth, pixelHeight);
  gl.clearColor(kTriangleBackground.redF(), kTriangleBackground.greenF(), kTriangleBackground.blueF(), 1.0);
  gl.clear(kColorAndDepth);

  const WebGLShader vertex = gl.createShader(kVertexShader);
  gl.shaderSource(vertex, QString::fromLatin1(kVertexSource));
  gl.compileShader(vertex);
  const WebGLShader fragment = gl.createShader(kFragmentShader);
  gl.shaderSource(fragment, QString::fromLatin1(kFragmentSource));
  gl.compileShader(fragment);
  const Program program = gl.createProgram();
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  // A bound location takes effect only at link time, so this comes before linkProgram; the 0
  // matches the attribute index enabled below.
  gl.bindAttribLocation(program, 0, QStringLiteral("position"));
  gl.linkProgram(program);
  gl.useProgram(program);
  // uniform4f writes to the program in use, so useProgram has to come first.
  gl.uniform4f(gl.getUniformLocation(program, QStringLiteral("fill")), kTriangleFill.redF(), kTriangleFill.greenF(),
               kTriangleFill.blueF(), 1.0);

  // Clip space runs from -1 to 1, so at 480 pixels wide x = -0.8 lands at pixel 48 and x = 0.8 at
  // 432.
  auto vertices = Float32Array::fromList({-0.8, -0.8, 0.8, -0.8, -0.8, 0.8});
  const VertexArrayObject array = gl.createVertexArray();
  gl.bindVertexArray(array);
  const Buffer buffer = gl.createBuffer();
  gl.bindBuffer(kArrayBuffer, buffer);
  gl.bufferData(kArrayBuffer, *vertices, kDynamicDraw);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, kFloat, false, 0, 0);
  gl.drawArrays(kTriangles, 0, 3);

  gl.bindVertexArray(std::nullopt);
  gl.bindBuffer(kArrayBuffer, std::nullopt);
  gl.deleteBuffer(buffer);
  gl.deleteVertexArray(array);
  gl.useProgram(std::nullopt);
  gl.deleteProgram(program);
  gl.deleteShader(vertex);
  gl.deleteShader(fragment);
}

}  // namespace tessel_angle_demo
