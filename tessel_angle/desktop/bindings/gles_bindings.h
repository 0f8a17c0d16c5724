/*
 * Turns one table of OpenGL ES entry points into the members of LibOpenGLES, expanding it once
 * into forwarding functions and once into slot indexes. A call passes from the member function,
 * which adapts its arguments, to LazySymbols with the row's index and name, and on through the
 * cached address into the driver. The functions act on the context that is current on the calling
 * thread, so one has to be made current through EGL first, as drawFirstFrame does. They share one
 * slot cache without a lock, so an object belongs to one thread at a time.
 */
#pragma once

// The OpenGL ES 3.0 library opened by file name at run time ("libGLESv2.so.2"); nothing links
// against it. Each operation is named like its C entry point, takes the entry point's arguments
// in order (GLfloat as double, narrowed to 32 bits; GLboolean as bool) and returns its result.
// The only work an operation does is finding its symbol on first use. Callers own all memory
// behind pointers, convert text and check errors.

#include "tessel_angle/desktop/bindings/lazy_symbols.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel_angle {

using GLenum = std::uint32_t;
using GLuint = std::uint32_t;
using GLint = std::int32_t;
using GLsizei = std::int32_t;
using GLbitfield = std::uint32_t;
using GLboolean = std::uint8_t;
using GLfloat = float;
using GLchar = char;
using GLubyte = std::uint8_t;
using GLsizeiptr = std::int64_t;
using GLintptr = std::int64_t;
using GLuint64 = std::uint64_t;
using GLsync = struct GLsyncObject*;

// The library's file name on this platform.
extern const char* const kGlesLibraryName;

// clang-format off
#define TESSEL_ANGLE_GLES_ENTRY_POINTS(X) \
  /* Clearing */ \
  X(void, glClear, (GLbitfield mask), (GLbitfield), (mask)) \
  X(void, glClearColor, (double r, double g, double b, double a), (GLfloat, GLfloat, GLfloat, GLfloat), (GLfloat(r), GLfloat(g), GLfloat(b), GLfloat(a))) \
  X(void, glClearDepthf, (double depth), (GLfloat), (GLfloat(depth))) \
  X(void, glClearStencil, (GLint s), (GLint), (s)) \
  X(void, glClearBufferiv, (GLenum buffer, GLint drawbuffer, const GLint* value), (GLenum, GLint, const GLint*), (buffer, drawbuffer, value)) \
  X(void, glClearBufferuiv, (GLenum buffer, GLint drawbuffer, const GLuint* value), (GLenum, GLint, const GLuint*), (buffer, drawbuffer, value)) \
  /* Fixed-function state */ \
  X(void, glEnable, (GLenum cap), (GLenum), (cap)) \
  X(void, glDisable, (GLenum cap), (GLenum), (cap)) \
  X(void, glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (GLint, GLint, GLsizei, GLsizei), (x, y, w, h)) \
  X(void, glScissor, (GLint x, GLint y, GLsizei w, GLsizei h), (GLint, GLint, GLsizei, GLsizei), (x, y, w, h)) \
  X(void, glBlendEquation, (GLenum mode), (GLenum), (mode)) \
  X(void, glBlendEquationSeparate, (GLenum rgb, GLenum alpha), (GLenum, GLenum), (rgb, alpha)) \
  X(void, glBlendFunc, (GLenum s, GLenum d), (GLenum, GLenum), (s, d)) \
  X(void, glBlendFuncSeparate, (GLenum sr, GLenum dr, GLenum sa, GLenum da), (GLenum, GLenum, GLenum, GLenum), (sr, dr, sa, da)) \
  X(void, glDepthFunc, (GLenum f), (GLenum), (f)) \
  X(void, glDepthMask, (bool flag), (GLboolean), (GLboolean(flag ? 1 : 0))) \
  X(void, glColorMask, (bool r, bool g, bool b, bool a), (GLboolean, GLboolean, GLboolean, GLboolean), (GLboolean(r ? 1 : 0), GLboolean(g ? 1 : 0), GLboolean(b ? 1 : 0), GLboolean(a ? 1 : 0))) \
  X(void, glStencilFunc, (GLenum f, GLint ref, GLuint mask), (GLenum, GLint, GLuint), (f, ref, mask)) \
  X(void, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (GLenum, GLenum, GLenum), (fail, zfail, zpass)) \
  X(void, glStencilMask, (GLuint mask), (GLuint), (mask)) \
  X(void, glCullFace, (GLenum mode), (GLenum), (mode)) \
  X(void, glFrontFace, (GLenum mode), (GLenum), (mode)) \
  X(void, glLineWidth, (double width), (GLfloat), (GLfloat(width))) \
  X(void, glPolygonOffset, (double factor, double units), (GLfloat, GLfloat), (GLfloat(factor), GLfloat(units))) \
  /* Buffers */ \
  X(void, glGenBuffers, (GLsizei n, GLuint* out), (GLsizei, GLuint*), (n, out)) \
  X(void, glDeleteBuffers, (GLsizei n, const GLuint* names), (GLsizei, const GLuint*), (n, names)) \
  X(void, glBindBuffer, (GLenum target, GLuint name), (GLenum, GLuint), (target, name)) \
  X(void, glBufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage), (GLenum, GLsizeiptr, const void*, GLenum), (target, size, data, usage)) \
  X(void, glBufferSubData, (GLenum target, GLintptr offset, GLsizeiptr size, const void* data), (GLenum, GLintptr, GLsizeiptr, const void*), (target, offset, size, data)) \
  /* Vertex arrays and attributes */ \
  X(void, glGenVertexArrays, (GLsizei n, GLuint* out), (GLsizei, GLuint*), (n, out)) \
  X(void, glDeleteVertexArrays, (GLsizei n, const GLuint* names), (GLsizei, const GLuint*), (n, names)) \
  X(void, glBindVertexArray, (GLuint name), (GLuint), (name)) \
  X(void, glEnableVertexAttribArray, (GLuint index), (GLuint), (index)) \
  X(void, glDisableVertexAttribArray, (GLuint index), (GLuint), (index)) \
  X(void, glVertexAttribPointer, (GLuint index, GLint size, GLenum type, bool normalized, GLsizei stride, const void* offset), (GLuint, GLint, GLenum, GLboolean, GLsizei, const void*), (index, size, type, GLboolean(normalized ? 1 : 0), stride, offset)) \
  X(void, glVertexAttribDivisor, (GLuint index, GLuint divisor), (GLuint, GLuint), (index, divisor)) \
  X(void, glVertexAttrib1fv, (GLuint index, const GLfloat* v), (GLuint, const GLfloat*), (index, v)) \
  X(void, glVertexAttrib2fv, (GLuint index, const GLfloat* v), (GLuint, const GLfloat*), (index, v)) \
  X(void, glVertexAttrib3fv, (GLuint index, const GLfloat* v), (GLuint, const GLfloat*), (index, v)) \
  X(void, glVertexAttrib4fv, (GLuint index, const GLfloat* v), (GLuint, const GLfloat*), (index, v)) \
  /* Textures */ \
  X(void, glGenTextures, (GLsizei n, GLuint* out), (GLsizei, GLuint*), (n, out)) \
  X(void, glDeleteTextures, (GLsizei n, const GLuint* names), (GLsizei, const GLuint*), (n, names)) \
  X(void, glBindTexture, (GLenum target, GLuint name), (GLenum, GLuint), (target, name)) \
  X(void, glActiveTexture, (GLenum unit), (GLenum), (unit)) \
  X(void, glTexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLint border, GLenum format, GLenum type, const void* pixels), (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*), (target, level, internalFormat, w, h, border, format, type, pixels)) \
  X(void, glTexSubImage2D, (GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, const void* pixels), (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*), (target, level, x, y, w, h, format, type, pixels)) \
  X(void, glTexImage3D, (GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLsizei d, GLint border, GLenum format, GLenum type, const void* pixels), (GLenum, GLint, GLint, GLsizei, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*), (target, level, internalFormat, w, h, d, border, format, type, pixels)) \
  X(void, glTexSubImage3D, (GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type, const void* pixels), (GLenum, GLint, GLint, GLint, GLint, GLsizei, GLsizei, GLsizei, GLenum, GLenum, const void*), (target, level, x, y, z, w, h, d, format, type, pixels)) \
  X(void, glTexStorage2D, (GLenum target, GLsizei levels, GLenum internalFormat, GLsizei w, GLsizei h), (GLenum, GLsizei, GLenum, GLsizei, GLsizei), (target, levels, internalFormat, w, h)) \
  X(void, glTexStorage3D, (GLenum target, GLsizei levels, GLenum internalFormat, GLsizei w, GLsizei h, GLsizei d), (GLenum, GLsizei, GLenum, GLsizei, GLsizei, GLsizei), (target, levels, internalFormat, w, h, d)) \
  X(void, glTexParameteri, (GLenum target, GLenum pname, GLint value), (GLenum, GLenum, GLint), (target, pname, value)) \
  X(void, glTexParameterf, (GLenum target, GLenum pname, double value), (GLenum, GLenum, GLfloat), (target, pname, GLfloat(value))) \
  X(void, glGenerateMipmap, (GLenum target), (GLenum), (target)) \
  X(void, glPixelStorei, (GLenum pname, GLint value), (GLenum, GLint), (pname, value)) \
  /* Framebuffers and renderbuffers */ \
  X(void, glGenFramebuffers, (GLsizei n, GLuint* out), (GLsizei, GLuint*), (n, out)) \
  X(void, glDeleteFramebuffers, (GLsizei n, const GLuint* names), (GLsizei, const GLuint*), (n, names)) \
  X(void, glBindFramebuffer, (GLenum target, GLuint name), (GLenum, GLuint), (target, name)) \
  X(void, glFramebufferTexture2D, (GLenum target, GLenum attachment, GLenum texTarget, GLuint texture, GLint level), (GLenum, GLenum, GLenum, GLuint, GLint), (target, attachment, texTarget, texture, level)) \
  X(void, glFramebufferTextureLayer, (GLenum target, GLenum attachment, GLuint texture, GLint level, GLint layer), (GLenum, GLenum, GLuint, GLint, GLint), (target, attachment, texture, level, layer)) \
  X(void, glFramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum rbTarget, GLuint renderbuffer), (GLenum, GLenum, GLenum, GLuint), (target, attachment, rbTarget, renderbuffer)) \
  X(GLenum, glCheckFramebufferStatus, (GLenum target), (GLenum), (target)) \
  X(void, glBlitFramebuffer, (GLint sx0, GLint sy0, GLint sx1, GLint sy1, GLint dx0, GLint dy0, GLint dx1, GLint dy1, GLbitfield mask, GLenum filter), (GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum), (sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter)) \
  X(void, glDrawBuffers, (GLsizei n, const GLenum* buffers), (GLsizei, const GLenum*), (n, buffers)) \
  X(void, glGenRenderbuffers, (GLsizei n, GLuint* out), (GLsizei, GLuint*), (n, out)) \
  X(void, glDeleteRenderbuffers, (GLsizei n, const GLuint* names), (GLsizei, const GLuint*), (n, names)) \
  X(void, glBindRenderbuffer, (GLenum target, GLuint name), (GLenum, GLuint), (target, name)) \
  X(void, glRenderbufferStorage, (GLenum target, GLenum internalFormat, GLsizei w, GLsizei h), (GLenum, GLenum, GLsizei, GLsizei), (target, internalFormat, w, h)) \
  X(void, glRenderbufferStorageMultisample, (GLenum target, GLsizei samples, GLenum internalFormat, GLsizei w, GLsizei h), (GLenum, GLsizei, GLenum, GLsizei, GLsizei), (target, samples, internalFormat, w, h)) \
  /* Shaders and programs */ \
  X(GLuint, glCreateShader, (GLenum type), (GLenum), (type)) \
  X(void, glShaderSource, (GLuint shader, GLsizei count, const GLchar* const* sources, const GLint* lengths), (GLuint, GLsizei, const GLchar* const*, const GLint*), (shader, count, sources, lengths)) \
  X(void, glCompileShader, (GLuint shader), (GLuint), (shader)) \
  X(void, glGetShaderiv, (GLuint shader, GLenum pname, GLint* out), (GLuint, GLenum, GLint*), (shader, pname, out)) \
  X(void, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* log), (GLuint, GLsizei, GLsizei*, GLchar*), (shader, bufSize, length, log)) \
  X(void, glDeleteShader, (GLuint shader), (GLuint), (shader)) \
  X(GLuint, glCreateProgram, (), (), ()) \
  X(void, glAttachShader, (GLuint program, GLuint shader), (GLuint, GLuint), (program, shader)) \
  X(void, glBindAttribLocation, (GLuint program, GLuint index, const GLchar* name), (GLuint, GLuint, const GLchar*), (program, index, name)) \
  X(void, glLinkProgram, (GLuint program), (GLuint), (program)) \
  X(void, glGetProgramiv, (GLuint program, GLenum pname, GLint* out), (GLuint, GLenum, GLint*), (program, pname, out)) \
  X(void, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei* length, GLchar* log), (GLuint, GLsizei, GLsizei*, GLchar*), (program, bufSize, length, log)) \
  X(void, glUseProgram, (GLuint program), (GLuint), (program)) \
  X(void, glDeleteProgram, (GLuint program), (GLuint), (program)) \
  X(void, glGetActiveAttrib, (GLuint program, GLuint index, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name), (GLuint, GLuint, GLsizei, GLsizei*, GLint*, GLenum*, GLchar*), (program, index, bufSize, length, size, type, name)) \
  X(void, glGetActiveUniform, (GLuint program, GLuint index, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name), (GLuint, GLuint, GLsizei, GLsizei*, GLint*, GLenum*, GLchar*), (program, index, bufSize, length, size, type, name)) \
  X(GLint, glGetAttribLocation, (GLuint program, const GLchar* name), (GLuint, const GLchar*), (program, name)) \
  X(GLint, glGetUniformLocation, (GLuint program, const GLchar* name), (GLuint, const GLchar*), (program, name)) \
  /* Uniforms */ \
  X(void, glUniform1i, (GLint location, GLint v0), (GLint, GLint), (location, v0)) \
  X(void, glUniform1ui, (GLint location, GLuint v0), (GLint, GLuint), (location, v0)) \
  X(void, glUniform1f, (GLint location, double v0), (GLint, GLfloat), (location, GLfloat(v0))) \
  X(void, glUniform2f, (GLint location, double v0, double v1), (GLint, GLfloat, GLfloat), (location, GLfloat(v0), GLfloat(v1))) \
  X(void, glUniform3f, (GLint location, double v0, double v1, double v2), (GLint, GLfloat, GLfloat, GLfloat), (location, GLfloat(v0), GLfloat(v1), GLfloat(v2))) \
  X(void, glUniform4f, (GLint location, double v0, double v1, double v2, double v3), (GLint, GLfloat, GLfloat, GLfloat, GLfloat), (location, GLfloat(v0), GLfloat(v1), GLfloat(v2), GLfloat(v3))) \
  X(void, glUniform1fv, (GLint location, GLsizei count, const GLfloat* v), (GLint, GLsizei, const GLfloat*), (location, count, v)) \
  X(void, glUniform2fv, (GLint location, GLsizei count, const GLfloat* v), (GLint, GLsizei, const GLfloat*), (location, count, v)) \
  X(void, glUniform3fv, (GLint location, GLsizei count, const GLfloat* v), (GLint, GLsizei, const GLfloat*), (location, count, v)) \
  X(void, glUniform4fv, (GLint location, GLsizei count, const GLfloat* v), (GLint, GLsizei, const GLfloat*), (location, count, v)) \
  X(void, glUniform1iv, (GLint location, GLsizei count, const GLint* v), (GLint, GLsizei, const GLint*), (location, count, v)) \
  X(void, glUniform2iv, (GLint location, GLsizei count, const GLint* v), (GLint, GLsizei, const GLint*), (location, count, v)) \
  X(void, glUniform3iv, (GLint location, GLsizei count, const GLint* v), (GLint, GLsizei, const GLint*), (location, count, v)) \
  X(void, glUniform4iv, (GLint location, GLsizei count, const GLint* v), (GLint, GLsizei, const GLint*), (location, count, v)) \
  X(void, glUniform1uiv, (GLint location, GLsizei count, const GLuint* v), (GLint, GLsizei, const GLuint*), (location, count, v)) \
  X(void, glUniform2uiv, (GLint location, GLsizei count, const GLuint* v), (GLint, GLsizei, const GLuint*), (location, count, v)) \
  X(void, glUniform3uiv, (GLint location, GLsizei count, const GLuint* v), (GLint, GLsizei, const GLuint*), (location, count, v)) \
  X(void, glUniform4uiv, (GLint location, GLsizei count, const GLuint* v), (GLint, GLsizei, const GLuint*), (location, count, v)) \
  X(void, glUniformMatrix2fv, (GLint location, GLsizei count, bool transpose, const GLfloat* v), (GLint, GLsizei, GLboolean, const GLfloat*), (location, count, GLboolean(transpose ? 1 : 0), v)) \
  X(void, glUniformMatrix3fv, (GLint location, GLsizei count, bool transpose, const GLfloat* v), (GLint, GLsizei, GLboolean, const GLfloat*), (location, count, GLboolean(transpose ? 1 : 0), v)) \
  X(void, glUniformMatrix4fv, (GLint location, GLsizei count, bool transpose, const GLfloat* v), (GLint, GLsizei, GLboolean, const GLfloat*), (location, count, GLboolean(transpose ? 1 : 0), v)) \
  /* Drawing */ \
  X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (GLenum, GLint, GLsizei), (mode, first, count)) \
  X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const void* offset), (GLenum, GLsizei, GLenum, const void*), (mode, count, type, offset)) \
  /* Queries and synchronisation */ \
  X(GLenum, glGetError, (), (), ()) \
  X(void, glGetIntegerv, (GLenum pname, GLint* out), (GLenum, GLint*), (pname, out)) \
  X(const GLubyte*, glGetString, (GLenum name), (GLenum), (name)) \
  X(void, glFlush, (), (), ()) \
  X(void, glFinish, (), (), ()) \
  X(GLsync, glFenceSync, (GLenum condition, GLbitfield flags), (GLenum, GLbitfield), (condition, flags)) \
  X(GLenum, glClientWaitSync, (GLsync sync, GLbitfield flags, GLuint64 timeout), (GLsync, GLbitfield, GLuint64), (sync, flags, timeout)) \
  X(void, glDeleteSync, (GLsync sync), (GLsync), (sync)) \
  /* Read-back of a finished frame (framebuffer mode on this platform) */ \
  X(void, glReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void* pixels), (GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*), (x, y, w, h, format, type, pixels))
// clang-format on

class LibOpenGLES {
 public:
  // Binds the entry points of `library`; nothing is looked up yet.
  explicit LibOpenGLES(std::shared_ptr<platform::SymbolSource> library);
  // Opens the system's OpenGL ES library by name (the loader's error propagates).
  static std::shared_ptr<LibOpenGLES> open(const std::string& fileName = kGlesLibraryName);

  // Each row's C parameter types form the function pointer type to which the looked-up address is
  // cast. The compiler cannot compare that cast with the real library, so a wrong type in a row
  // still compiles and breaks the call at run time, and a misspelt name shows up as a throw from
  // the first call. The last column holds the conversions: glDepthMask(true) passes a GLboolean of
  // 1, and glClearColor narrows its four doubles to floats. The glGen and glDelete functions must
  // keep their (GLsizei, pointer) shape, because gl_names.h takes them as member function
  // pointers.
  TESSEL_ANGLE_GLES_ENTRY_POINTS(TESSEL_ANGLE_ENTRY_CALL)

  int symbolLookups() const noexcept { return symbols_.lookups(); }

 private:
  // Numbers the rows from 0 in table order: k_glClear is 0, k_glClearColor is 1, and k_glEnable,
  // the first row of the second group, is 6. The group headings inside the table are comments,
  // which the preprocessor drops, so they take up no index. kEntryCount follows the last row and
  // therefore equals the number of rows; it has to stay last, since the constructor sizes the slot
  // cache with it. Rows may be added or moved freely, because functions and indexes come from the
  // same table. The member functions above can use these names although they are declared later,
  // as their bodies are compiled against the complete class.
  enum Entry : std::size_t { TESSEL_ANGLE_GLES_ENTRY_POINTS(TESSEL_ANGLE_ENTRY_INDEX) kEntryCount };
  // Holds the library's symbol source together with the addresses taken from it, so the source
  // lives at least as long as this object can call through them. The cache belongs to the object:
  // a second LibOpenGLES looks its symbols up again and counts them separately. A first call
  // writes to a slot and to the counter without synchronisation, which is why code on another
  // thread opens bindings of its own.
  LazySymbols symbols_;
};

}  // namespace tessel_angle
