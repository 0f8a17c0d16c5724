#pragma once

// A WebGL 2 style rendering context over the OpenGL ES 3.0 binding: the renderer's operations by
// their WebGL names and argument order, each ending in the GL entry point of the same root name.
// It converts handles, lists, strings and native arrays, checks shader compilation and program
// linking, and answers a few queries in a fixed way. It never touches EGL: its calls go to
// whatever context and framebuffer the GPU context made current and bound for the texture.

#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tessel_angle/desktop/wrapper/gl_handles.h"
#include "tessel_angle/desktop/wrapper/opengl_exception.h"
#include "tessel_angle/native_array/native_array.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>

namespace tessel_angle {

class RenderingContext {
 public:
  RenderingContext(std::shared_ptr<LibOpenGLES> gl, int width, int height)
      : gl_(std::move(gl)), width_(width), height_(height) {}

  // The texture's logical size when the context was made.
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  LibOpenGLES& gl() const noexcept { return *gl_; }

  // Clearing
  void clear(GLbitfield mask) { gl_->glClear(mask); }
  void clearColor(double r, double g, double b, double a) { gl_->glClearColor(r, g, b, a); }
  void clearDepth(double depth) { gl_->glClearDepthf(depth); }
  void clearStencil(GLint s) { gl_->glClearStencil(s); }
  void clearBufferiv(GLenum buffer, GLint drawbuffer, std::span<const std::int64_t> values);
  void clearBufferuiv(GLenum buffer, GLint drawbuffer, std::span<const std::int64_t> values);

  // Fixed-function state
  void enable(GLenum cap) { gl_->glEnable(cap); }
  void disable(GLenum cap) { gl_->glDisable(cap); }
  void viewport(GLint x, GLint y, GLsizei w, GLsizei h) { gl_->glViewport(x, y, w, h); }
  void scissor(GLint x, GLint y, GLsizei w, GLsizei h) { gl_->glScissor(x, y, w, h); }
  void blendEquation(GLenum mode) { gl_->glBlendEquation(mode); }
  void blendEquationSeparate(GLenum rgb, GLenum alpha) { gl_->glBlendEquationSeparate(rgb, alpha); }
  void blendFunc(GLenum s, GLenum d) { gl_->glBlendFunc(s, d); }
  void blendFuncSeparate(GLenum sr, GLenum dr, GLenum sa, GLenum da) { gl_->glBlendFuncSeparate(sr, dr, sa, da); }
  void depthFunc(GLenum f) { gl_->glDepthFunc(f); }
  void depthMask(bool flag) { gl_->glDepthMask(flag); }
  void colorMask(bool r, bool g, bool b, bool a) { gl_->glColorMask(r, g, b, a); }
  void stencilFunc(GLenum f, GLint ref, GLuint mask) { gl_->glStencilFunc(f, ref, mask); }
  void stencilOp(GLenum fail, GLenum zfail, GLenum zpass) { gl_->glStencilOp(fail, zfail, zpass); }
  void stencilMask(GLuint mask) { gl_->glStencilMask(mask); }
  void cullFace(GLenum mode) { gl_->glCullFace(mode); }
  void frontFace(GLenum mode) { gl_->glFrontFace(mode); }
  void lineWidth(double width) { gl_->glLineWidth(width); }
  void polygonOffset(double factor, double units) { gl_->glPolygonOffset(factor, units); }
  void pixelStorei(GLenum pname, GLint value) { gl_->glPixelStorei(pname, value); }

  // Vertex attributes
  void enableVertexAttribArray(GLuint index) { gl_->glEnableVertexAttribArray(index); }
  void disableVertexAttribArray(GLuint index) { gl_->glDisableVertexAttribArray(index); }
  void vertexAttribDivisor(GLuint index, GLuint divisor) { gl_->glVertexAttribDivisor(index, divisor); }
  void bindVertexArray(std::optional<VertexArrayObject> array) { gl_->glBindVertexArray(array ? array->id : 0); }
  // `offset` is a byte offset into the bound buffer, handed to GL as the pointer value.
  void vertexAttribPointer(GLuint index, GLint size, GLenum type, bool normalized, GLsizei stride, std::int64_t offset);
  void vertexAttrib1fv(GLuint index, std::span<const double> values);
  void vertexAttrib2fv(GLuint index, std::span<const double> values);
  void vertexAttrib3fv(GLuint index, std::span<const double> values);
  void vertexAttrib4fv(GLuint index, std::span<const double> values);

  // Objects
  Buffer createBuffer();
  WebGLTexture createTexture();
  Framebuffer createFramebuffer();
  Renderbuffer createRenderbuffer();
  VertexArrayObject createVertexArray();
  WebGLShader createShader(GLenum type) { return {gl_->glCreateShader(type)}; }
  Program createProgram() { return {gl_->glCreateProgram()}; }
  void deleteBuffer(Buffer buffer);
  void deleteTexture(WebGLTexture texture);
  void deleteRenderbuffer(Renderbuffer renderbuffer);
  void deleteVertexArray(VertexArrayObject array);
  void deleteFramebuffer(std::optional<Framebuffer> framebuffer);  // none: nothing happens

  // Binding: a missing buffer, renderbuffer or program binds name 0; a missing framebuffer or
  // texture sends nothing, so the GPU context's own framebuffer stays bound.
  void bindBuffer(GLenum target, std::optional<Buffer> buffer) { gl_->glBindBuffer(target, buffer ? buffer->id : 0); }
  void bindRenderbuffer(GLenum target, std::optional<Renderbuffer> rb) { gl_->glBindRenderbuffer(target, rb ? rb->id : 0); }
  void useProgram(std::optional<Program> program) { gl_->glUseProgram(program ? program->id : 0); }
  void bindFramebuffer(GLenum target, std::optional<Framebuffer> framebuffer);
  void bindTexture(GLenum target, std::optional<WebGLTexture> texture);
  void framebufferRenderbuffer(GLenum target, GLenum attachment, GLenum rbTarget, std::optional<Renderbuffer> rb);
  void framebufferTexture2D(GLenum target, GLenum attachment, GLenum texTarget, std::optional<WebGLTexture> texture,
                            GLint level);
  void framebufferTextureLayer(GLenum target, GLenum attachment, std::optional<WebGLTexture> texture, GLint level,
                               GLint layer);

  // Textures and framebuffers
  void activeTexture(GLenum unit) { gl_->glActiveTexture(unit); }
  void texParameteri(GLenum target, GLenum pname, GLint value) { gl_->glTexParameteri(target, pname, value); }
  void texParameterf(GLenum target, GLenum pname, double value) { gl_->glTexParameterf(target, pname, value); }
  void texStorage2D(GLenum target, GLsizei levels, GLenum format, GLsizei w, GLsizei h) {
    gl_->glTexStorage2D(target, levels, format, w, h);
  }
  void texStorage3D(GLenum target, GLsizei levels, GLenum format, GLsizei w, GLsizei h, GLsizei d) {
    gl_->glTexStorage3D(target, levels, format, w, h, d);
  }
  void generateMipmap(GLenum target) { gl_->glGenerateMipmap(target); }
  void texImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLint border, GLenum format,
                  GLenum type, const NativeArrayBase* pixels);
  void texSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type,
                     const NativeArrayBase& pixels);
  void texImage3D(GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLsizei d, GLint border,
                  GLenum format, GLenum type, const NativeArrayBase* pixels);
  void texSubImage3D(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w, GLsizei h, GLsizei d,
                     GLenum format, GLenum type, const NativeArrayBase* pixels);
  void renderbufferStorage(GLenum target, GLenum format, GLsizei w, GLsizei h) {
    gl_->glRenderbufferStorage(target, format, w, h);
  }
  void renderbufferStorageMultisample(GLenum target, GLsizei samples, GLenum format, GLsizei w, GLsizei h) {
    gl_->glRenderbufferStorageMultisample(target, samples, format, w, h);
  }
  void blitFramebuffer(GLint sx0, GLint sy0, GLint sx1, GLint sy1, GLint dx0, GLint dy0, GLint dx1, GLint dy1,
                       GLbitfield mask, GLenum filter) {
    gl_->glBlitFramebuffer(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter);
  }
  void drawBuffers(const Uint32Array& buffers);
  // Reads pixels of the bound read framebuffer into `out` (its whole buffer must fit them).
  void readPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, NativeArrayBase& out);

  // Buffers: native arrays go to GL by address; uploads always use the static-draw hint.
  void bufferData(GLenum target, const NativeArrayBase& data, GLenum usage);
  void bufferSubData(GLenum target, std::int64_t offset, const NativeArrayBase& data);

  // Shaders and programs
  void shaderSource(WebGLShader shader, const QString& source);
  void compileShader(WebGLShader shader);
  void attachShader(Program program, WebGLShader shader) { gl_->glAttachShader(program.id, shader.id); }
  void linkProgram(Program program);
  void deleteShader(WebGLShader shader) { gl_->glDeleteShader(shader.id); }
  void deleteProgram(Program program) { gl_->glDeleteProgram(program.id); }
  void bindAttribLocation(Program program, GLuint index, const QString& name);
  UniformLocation getAttribLocation(Program program, const QString& name);
  UniformLocation getUniformLocation(Program program, const QString& name);
  bool getShaderParameter(WebGLShader shader, GLenum pname);
  WebGLParameter getProgramParameter(Program program, GLenum pname);
  std::optional<QString> getShaderInfoLog(WebGLShader shader);
  std::optional<QString> getProgramInfoLog(Program program);
  ActiveInfo getActiveAttrib(Program program, GLuint index);
  ActiveInfo getActiveUniform(Program program, GLuint index);

  // Uniforms
  void uniform1i(UniformLocation l, GLint v) { gl_->glUniform1i(l.id, v); }
  void uniform1ui(UniformLocation l, GLuint v) { gl_->glUniform1ui(l.id, v); }
  void uniform1f(UniformLocation l, double v) { gl_->glUniform1f(l.id, v); }
  void uniform2f(UniformLocation l, double a, double b) { gl_->glUniform2f(l.id, a, b); }
  void uniform3f(UniformLocation l, double a, double b, double c) { gl_->glUniform3f(l.id, a, b, c); }
  void uniform4f(UniformLocation l, double a, double b, double c, double d) { gl_->glUniform4f(l.id, a, b, c, d); }
  void uniform1fv(UniformLocation l, std::span<const double> values);
  void uniform2fv(UniformLocation l, std::span<const double> values);
  void uniform3fv(UniformLocation l, std::span<const double> values);
  void uniform4fv(UniformLocation l, std::span<const double> values);
  void uniform1iv(UniformLocation l, std::span<const std::int64_t> values);
  void uniform2iv(UniformLocation l, std::span<const std::int64_t> values);
  void uniform3iv(UniformLocation l, std::span<const std::int64_t> values);
  void uniform4iv(UniformLocation l, std::span<const std::int64_t> values);
  void uniform1uiv(UniformLocation l, const Uint32Array& values);
  void uniform2uiv(UniformLocation l, const Uint32Array& values);
  void uniform3uiv(UniformLocation l, const Uint32Array& values);
  void uniform4uiv(UniformLocation l, const Uint32Array& values);
  void uniformMatrix2fv(UniformLocation l, bool transpose, std::span<const double> values);
  void uniformMatrix3fv(UniformLocation l, bool transpose, std::span<const double> values);
  void uniformMatrix4fv(UniformLocation l, bool transpose, std::span<const double> values);

  // Drawing and synchronisation
  void drawArrays(GLenum mode, GLint first, GLsizei count) { gl_->glDrawArrays(mode, first, count); }
  void drawElements(GLenum mode, GLsizei count, GLenum type, std::int64_t offset);
  void flush() { gl_->glFlush(); }
  GLenum getError() { return gl_->glGetError(); }

  // Fixed answers
  // One of the fourteen accepted keys: the first 32-bit value GL reports. Any other key throws
  // UnsupportedParameterError before GL is reached.
  GLint getParameter(GLenum pname);
  // The driver's whole extension list, whatever is asked; ["unnamed"] without one.
  QStringList getExtension(const QString& name);
  ShaderPrecisionFormat getShaderPrecisionFormat(GLenum shaderType, GLenum precisionType);
  // OpenGL ES has no sRGB-encoding switch for framebuffer writes (0x8DB9 is a desktop GL and
  // EXT_sRGB_write_control capability; GLES rejects it). The value is kept and nothing is sent:
  // the shaders encode sRGB themselves.
  void setDrawingBufferColorSpace(const QString& colorSpace) { drawingBufferColorSpace_ = colorSpace; }
  const QString& drawingBufferColorSpace() const noexcept { return drawingBufferColorSpace_; }

 private:
  ActiveInfo activeInfo(bool attribute, Program program, GLuint index);
  QString infoLogText(bool program, GLuint name, GLint length);

  std::shared_ptr<LibOpenGLES> gl_;
  int width_;
  int height_;
  QString drawingBufferColorSpace_ = QStringLiteral("srgb");
};

}  // namespace tessel_angle
