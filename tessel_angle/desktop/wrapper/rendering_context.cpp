/*
 * Forwards state, upload, shader, draw and query calls to the GL functions behind gl_, adapting
 * the arguments on the way. Doubles and 64-bit integers are narrowed into temporary native blocks,
 * typed arrays are passed by their own pointer, and strings go as UTF-8. Handles are plain GL
 * names, so create, use and delete calls are tied together only by the id inside. compileShader
 * and linkProgram throw when GL reports failure and getParameter throws for an unlisted key;
 * glGetError is not consulted here. GL applies each call to the context current on the calling
 * thread.
 */
#include "tessel_angle/desktop/wrapper/rendering_context.h"

#include "tessel_angle/desktop/bindings/gl_names.h"
#include "tessel_angle/native_array/native_memory.h"

#include <QStringDecoder>

#include <cstring>

namespace tessel_angle {

namespace {

constexpr GLenum kStaticDraw = 0x88E4;
constexpr GLenum kCompileStatus = 0x8B81;
constexpr GLenum kLinkStatus = 0x8B82;
constexpr GLenum kInfoLogLength = 0x8B84;
constexpr GLenum kGlExtensions = 0x1F03;
constexpr GLsizei kActiveNameBufferSize = 99;  // of a 100-byte buffer

// The keys getParameter lets through. Its result block holds four integers, so a key for which GL
// writes more must not be added without enlarging that block.
constexpr GLenum kAcceptedParameters[] = {
    0x8872,  // MAX_TEXTURE_IMAGE_UNITS
    0x8B4C,  // MAX_VERTEX_TEXTURE_IMAGE_UNITS
    0x0D33,  // MAX_TEXTURE_SIZE
    0x851C,  // MAX_CUBE_MAP_TEXTURE_SIZE
    0x8869,  // MAX_VERTEX_ATTRIBS
    0x8DFB,  // MAX_VERTEX_UNIFORM_VECTORS
    0x8DFC,  // MAX_VARYING_VECTORS
    0x8DFD,  // MAX_FRAGMENT_UNIFORM_VECTORS
    0x8D57,  // MAX_SAMPLES
    0x8B4D,  // MAX_COMBINED_TEXTURE_IMAGE_UNITS
    0x0C10,  // SCISSOR_BOX
    0x0BA2,  // VIEWPORT
    0x84FF,  // MAX_TEXTURE_MAX_ANISOTROPY_EXT
    0x8A2F,  // MAX_UNIFORM_BUFFER_BINDINGS
};

// Doubles as 32-bit floats in a temporary native block.
NativeBlock<GLfloat> floats(std::span<const double> values) {
  // Callers keep the returned block in a local variable, so the memory stays valid until their GL
  // call has returned.
  NativeBlock<GLfloat> block(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) block[i] = static_cast<GLfloat>(values[i]);
  return block;
}

template <typename T>
NativeBlock<T> integers(std::span<const std::int64_t> values) {
  NativeBlock<T> block(values.size());
  // The cast keeps the low 32 bits: as GLuint, -1 becomes 4294967295, and 4294967296 becomes 0.
  for (std::size_t i = 0; i < values.size(); ++i) block[i] = static_cast<T>(values[i]);
  return block;
}

// How many whole vectors or matrices a flat list holds. The division drops a remainder: 7 values
// of width 3 give 2, and GL does not read the seventh. An empty list gives 0.
GLsizei vectors(std::size_t length, std::size_t width) { return static_cast<GLsizei>(length / width); }

// Strict UTF-8 up to the first NUL; empty when the bytes are not UTF-8.
std::optional<QString> decodeUtf8(const char* bytes, std::size_t limit) {
  // The limit stops the scan inside the buffer even when no NUL was written.
  const std::size_t length = strnlen(bytes, limit);
  // Stateless makes a sequence cut off at the end count as an error instead of being held back for
  // a further call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(bytes, static_cast<qsizetype>(length)));
  // Decoding runs when the result is converted to QString above, so the error flag is meaningful
  // only from here on.
  if (decoder.hasError()) return std::nullopt;
  return text;
}

}  // namespace

// GL decides from `buffer` how many values it reads: four for a color buffer, one for stencil. The
// span must hold at least that many, as its length is not passed on.
void RenderingContext::clearBufferiv(GLenum buffer, GLint drawbuffer, std::span<const std::int64_t> values) {
  auto block = integers<GLint>(values);
  gl_->glClearBufferiv(buffer, drawbuffer, block.get());
}

void RenderingContext::clearBufferuiv(GLenum buffer, GLint drawbuffer, std::span<const std::int64_t> values) {
  auto block = integers<GLuint>(values);
  gl_->glClearBufferuiv(buffer, drawbuffer, block.get());
}

void RenderingContext::vertexAttribPointer(GLuint index, GLint size, GLenum type, bool normalized, GLsizei stride,
                                           std::int64_t offset) {
  // With a buffer bound to ARRAY_BUFFER, GL takes this pointer as a byte offset into it, not as an
  // address. In a vertex that starts with three floats, the next attribute has offset 12.
  gl_->glVertexAttribPointer(index, size, type, normalized, stride, reinterpret_cast<const void*>(offset));
}

// Sets the constant value used while the array for `index` is disabled. The digit in each of these
// four names is how many floats GL reads, so the span must not be shorter; components not given
// become 0, 0 and 1 for y, z and w.
void RenderingContext::vertexAttrib1fv(GLuint index, std::span<const double> values) {
  auto block = floats(values);
  gl_->glVertexAttrib1fv(index, block.get());
}
void RenderingContext::vertexAttrib2fv(GLuint index, std::span<const double> values) {
  auto block = floats(values);
  gl_->glVertexAttrib2fv(index, block.get());
}
void RenderingContext::vertexAttrib3fv(GLuint index, std::span<const double> values) {
  auto block = floats(values);
  gl_->glVertexAttrib3fv(index, block.get());
}
void RenderingContext::vertexAttrib4fv(GLuint index, std::span<const double> values) {
  auto block = floats(values);
  gl_->glVertexAttrib4fv(index, block.get());
}

// The member pointer selects the glGen function, and with it the kind of name. For most kinds the
// object itself comes into being when the name is first bound.
Buffer RenderingContext::createBuffer() { return {generateName(*gl_, &LibOpenGLES::glGenBuffers)}; }
WebGLTexture RenderingContext::createTexture() { return {generateName(*gl_, &LibOpenGLES::glGenTextures)}; }
Framebuffer RenderingContext::createFramebuffer() { return {generateName(*gl_, &LibOpenGLES::glGenFramebuffers)}; }
Renderbuffer RenderingContext::createRenderbuffer() { return {generateName(*gl_, &LibOpenGLES::glGenRenderbuffers)}; }
VertexArrayObject RenderingContext::createVertexArray() { return {generateName(*gl_, &LibOpenGLES::glGenVertexArrays)}; }

void RenderingContext::deleteBuffer(Buffer buffer) { deleteName(*gl_, &LibOpenGLES::glDeleteBuffers, buffer.id); }
void RenderingContext::deleteTexture(WebGLTexture texture) { deleteName(*gl_, &LibOpenGLES::glDeleteTextures, texture.id); }
void RenderingContext::deleteRenderbuffer(Renderbuffer rb) { deleteName(*gl_, &LibOpenGLES::glDeleteRenderbuffers, rb.id); }
void RenderingContext::deleteVertexArray(VertexArrayObject array) {
  deleteName(*gl_, &LibOpenGLES::glDeleteVertexArrays, array.id);
}
void RenderingContext::deleteFramebuffer(std::optional<Framebuffer> framebuffer) {
  // An empty optional is a no-op, so a caller can pass on a framebuffer it may never have created.
  if (!framebuffer) return;
  deleteName(*gl_, &LibOpenGLES::glDeleteFramebuffers, framebuffer->id);
}

void RenderingContext::bindFramebuffer(GLenum target, std::optional<Framebuffer> framebuffer) {
  // Empty leaves the current binding as it is. Returning to the default framebuffer takes a
  // Framebuffer whose id is 0.
  if (!framebuffer) return;
  gl_->glBindFramebuffer(target, framebuffer->id);
}

void RenderingContext::bindTexture(GLenum target, std::optional<WebGLTexture> texture) {
  if (!texture) return;
  gl_->glBindTexture(target, texture->id);
}

void RenderingContext::framebufferRenderbuffer(GLenum target, GLenum attachment, GLenum rbTarget,
                                               std::optional<Renderbuffer> rb) {
  // Here empty is not skipped: it becomes name 0, which detaches whatever is at the attachment
  // point. The two texture variants below do the same.
  gl_->glFramebufferRenderbuffer(target, attachment, rbTarget, rb ? rb->id : 0);
}

void RenderingContext::framebufferTexture2D(GLenum target, GLenum attachment, GLenum texTarget,
                                            std::optional<WebGLTexture> texture, GLint level) {
  gl_->glFramebufferTexture2D(target, attachment, texTarget, texture ? texture->id : 0, level);
}

void RenderingContext::framebufferTextureLayer(GLenum target, GLenum attachment, std::optional<WebGLTexture> texture,
                                               GLint level, GLint layer) {
  gl_->glFramebufferTextureLayer(target, attachment, texture ? texture->id : 0, level, layer);
}

// Null pixels reserve storage with undefined contents, as for a render target. Otherwise the array
// must cover the whole image, including row padding: with the default unpack alignment of 4, rows
// of three RGB byte pixels start 12 bytes apart, not 9.
void RenderingContext::texImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLint border,
                                  GLenum format, GLenum type, const NativeArrayBase* pixels) {
  gl_->glTexImage2D(target, level, internalFormat, w, h, border, format, type, pixels ? pixels->data() : nullptr);
}

// Overwrites part of a level that must already have storage; the rectangle at x, y has to lie
// inside it.
void RenderingContext::texSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format,
                                     GLenum type, const NativeArrayBase& pixels) {
  gl_->glTexSubImage2D(target, level, x, y, w, h, format, type, pixels.data());
}

void RenderingContext::texImage3D(GLenum target, GLint level, GLint internalFormat, GLsizei w, GLsizei h, GLsizei d,
                                  GLint border, GLenum format, GLenum type, const NativeArrayBase* pixels) {
  gl_->glTexImage3D(target, level, internalFormat, w, h, d, border, format, type, pixels ? pixels->data() : nullptr);
}

void RenderingContext::texSubImage3D(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w, GLsizei h,
                                     GLsizei d, GLenum format, GLenum type, const NativeArrayBase* pixels) {
  gl_->glTexSubImage3D(target, level, x, y, z, w, h, d, format, type, pixels ? pixels->data() : nullptr);
}

void RenderingContext::drawBuffers(const Uint32Array& buffers) {
  // The count is in elements, not bytes; each 32-bit element is read as one GLenum.
  gl_->glDrawBuffers(static_cast<GLsizei>(buffers.length()), static_cast<const GLenum*>(buffers.data()));
}

// GL writes straight into `out` and is not told its size, so the caller must make it large enough:
// 2 x 2 RGBA pixels of bytes need 16 bytes.
void RenderingContext::readPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type,
                                  NativeArrayBase& out) {
  gl_->glReadPixels(x, y, w, h, format, type, out.data());
}

void RenderingContext::bufferData(GLenum target, const NativeArrayBase& data, GLenum /*usage*/) {
  // The size is in bytes, not elements. The call replaces the buffer's whole store, and later
  // bufferSubData calls must stay within this size.
  gl_->glBufferData(target, static_cast<GLsizeiptr>(data.lengthInBytes()), data.data(), kStaticDraw);
}

// `offset` counts bytes, whatever the element type. In a store of 64 bytes, offset 48 leaves room
// for 16.
void RenderingContext::bufferSubData(GLenum target, std::int64_t offset, const NativeArrayBase& data) {
  gl_->glBufferSubData(target, offset, static_cast<GLsizeiptr>(data.lengthInBytes()), data.data());
}

void RenderingContext::shaderSource(WebGLShader shader, const QString& source) {
  const QByteArray utf8 = source.toUtf8();
  // One byte more than the text, as room for the terminator.
  NativeBlock<char> text(static_cast<std::size_t>(utf8.size()) + 1);
  std::memcpy(text.get(), utf8.constData(), static_cast<std::size_t>(utf8.size()));
  NativeBlock<const char*> pointers;
  *pointers = text.get();
  // GL wants an array of string pointers, here with one entry. The null length array tells it to
  // read up to the NUL. It copies the text before returning, so both blocks are needed only until
  // then.
  gl_->glShaderSource(shader.id, 1, pointers.get(), nullptr);
}

// `length` is the size GL reported, terminator included, and must be positive. Bytes that are not
// UTF-8 turn into replacement characters here, so a garbled log still reaches the caller, unlike
// in decodeUtf8.
QString RenderingContext::infoLogText(bool program, GLuint name, GLint length) {
  NativeBlock<char> log(static_cast<std::size_t>(length));
  if (program) {
    gl_->glGetProgramInfoLog(name, length, nullptr, log.get());
  } else {
    gl_->glGetShaderInfoLog(name, length, nullptr, log.get());
  }
  const std::size_t n = strnlen(log.get(), static_cast<std::size_t>(length));
  return QString::fromUtf8(log.get(), static_cast<qsizetype>(n));
}

void RenderingContext::compileShader(WebGLShader shader) {
  gl_->glCompileShader(shader.id);
  NativeBlock<GLint> status;
  gl_->glGetShaderiv(shader.id, kCompileStatus, status.get());
  // Success ends here, and the log is not fetched even if the compiler left warnings;
  // getShaderInfoLog can still read them.
  if (*status != 0) return;
  NativeBlock<GLint> length;
  gl_->glGetShaderiv(shader.id, kInfoLogLength, length.get());
  QString message;
  // The reported length counts the NUL, so 1 means an empty log. The exception then carries an
  // empty message. The shader object is not deleted on failure and stays the caller's to release.
  if (*length >= 2) message = QStringLiteral("\nError compiling shader:\n") + infoLogText(false, shader.id, *length);
  throw OpenGLException(message, 0);
}

// Works like compileShader, with the program's status and log. Shaders must be attached and
// attribute locations bound before this call, since linking is what puts them into effect.
void RenderingContext::linkProgram(Program program) {
  gl_->glLinkProgram(program.id);
  NativeBlock<GLint> status;
  gl_->glGetProgramiv(program.id, kLinkStatus, status.get());
  if (*status != 0) return;
  NativeBlock<GLint> length;
  gl_->glGetProgramiv(program.id, kInfoLogLength, length.get());
  QString message;
  if (*length >= 2) message = QStringLiteral("\nError linking program:\n") + infoLogText(true, program.id, *length);
  throw OpenGLException(message, 0);
}

// Recorded for the next linkProgram; a program that is already linked keeps its locations until
// then.
void RenderingContext::bindAttribLocation(Program program, GLuint index, const QString& name) {
  const QByteArray utf8 = name.toUtf8();  // NUL-terminated
  gl_->glBindAttribLocation(program.id, index, utf8.constData());
}

// Needs a successfully linked program. The result shares its type with uniform locations, and -1
// means no active attribute has that name.
UniformLocation RenderingContext::getAttribLocation(Program program, const QString& name) {
  const QByteArray utf8 = name.toUtf8();
  return {gl_->glGetAttribLocation(program.id, utf8.constData())};
}

UniformLocation RenderingContext::getUniformLocation(Program program, const QString& name) {
  const QByteArray utf8 = name.toUtf8();
  return {gl_->glGetUniformLocation(program.id, utf8.constData())};
}

bool RenderingContext::getShaderParameter(WebGLShader shader, GLenum pname) {
  NativeBlock<GLint> value;
  gl_->glGetShaderiv(shader.id, pname, value.get());
  // Suits yes-or-no queries such as the compile status. A numeric one is reduced to zero or not: a
  // log length of 40 gives true.
  return *value != 0;
}

WebGLParameter RenderingContext::getProgramParameter(Program program, GLenum pname) {
  NativeBlock<GLint> value;
  gl_->glGetProgramiv(program.id, pname, value.get());
  return {*value};
}

std::optional<QString> RenderingContext::getShaderInfoLog(WebGLShader shader) {
  NativeBlock<GLint> length;
  gl_->glGetShaderiv(shader.id, kInfoLogLength, length.get());
  // Below 2 there is at most a terminator, so the caller gets an empty optional and not a bare
  // heading.
  if (*length < 2) return std::nullopt;
  return QStringLiteral("\nError compiling shader:\n") + infoLogText(false, shader.id, *length);
}

std::optional<QString> RenderingContext::getProgramInfoLog(Program program) {
  NativeBlock<GLint> length;
  gl_->glGetProgramiv(program.id, kInfoLogLength, length.get());
  if (*length == 0) return std::nullopt;
  return QStringLiteral("\nError linking program:\n") + infoLogText(true, program.id, *length);
}

// Shared by the attribute and uniform queries, whose GL functions take the same arguments. `index`
// counts active variables from 0 and is not a location. The size returned is in units of the type:
// a vec4 array of 3 gives size 3.
ActiveInfo RenderingContext::activeInfo(bool attribute, Program program, GLuint index) {
  NativeBlock<char> name(kActiveNameBufferSize + 1);
  NativeBlock<GLsizei> length;
  NativeBlock<GLint> size;
  NativeBlock<GLenum> type;
  if (attribute) {
    // The 99 bytes offered include the NUL, so at most 98 bytes of a name arrive and a longer one
    // is cut.
    gl_->glGetActiveAttrib(program.id, index, kActiveNameBufferSize, length.get(), size.get(), type.get(), name.get());
  } else {
    gl_->glGetActiveUniform(program.id, index, kActiveNameBufferSize, length.get(), size.get(), type.get(), name.get());
  }
  const auto text = decodeUtf8(name.get(), kActiveNameBufferSize);
  // A name that is not valid UTF-8 is replaced by "unnamed", while its size and type are still
  // reported.
  return {text.value_or(QStringLiteral("unnamed")), *size, *type};
}

ActiveInfo RenderingContext::getActiveAttrib(Program program, GLuint index) { return activeInfo(true, program, index); }
ActiveInfo RenderingContext::getActiveUniform(Program program, GLuint index) { return activeInfo(false, program, index); }

// The uniform setters act on the program in use, and GL silently ignores location -1. The count
// passed is in vectors, not numbers: six values given to uniform2fv set three vec2 elements of an
// array.
void RenderingContext::uniform1fv(UniformLocation l, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniform1fv(l.id, vectors(v.size(), 1), block.get());
}
void RenderingContext::uniform2fv(UniformLocation l, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniform2fv(l.id, vectors(v.size(), 2), block.get());
}
void RenderingContext::uniform3fv(UniformLocation l, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniform3fv(l.id, vectors(v.size(), 3), block.get());
}
void RenderingContext::uniform4fv(UniformLocation l, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniform4fv(l.id, vectors(v.size(), 4), block.get());
}
void RenderingContext::uniform1iv(UniformLocation l, std::span<const std::int64_t> v) {
  auto block = integers<GLint>(v);
  gl_->glUniform1iv(l.id, vectors(v.size(), 1), block.get());
}
void RenderingContext::uniform2iv(UniformLocation l, std::span<const std::int64_t> v) {
  auto block = integers<GLint>(v);
  gl_->glUniform2iv(l.id, vectors(v.size(), 2), block.get());
}
void RenderingContext::uniform3iv(UniformLocation l, std::span<const std::int64_t> v) {
  auto block = integers<GLint>(v);
  gl_->glUniform3iv(l.id, vectors(v.size(), 3), block.get());
}
void RenderingContext::uniform4iv(UniformLocation l, std::span<const std::int64_t> v) {
  auto block = integers<GLint>(v);
  gl_->glUniform4iv(l.id, vectors(v.size(), 4), block.get());
}
// The unsigned variants need no conversion block, because the array already holds 32-bit values
// that GL can read in place.
void RenderingContext::uniform1uiv(UniformLocation l, const Uint32Array& v) {
  gl_->glUniform1uiv(l.id, vectors(v.length(), 1), static_cast<const GLuint*>(v.data()));
}
void RenderingContext::uniform2uiv(UniformLocation l, const Uint32Array& v) {
  gl_->glUniform2uiv(l.id, vectors(v.length(), 2), static_cast<const GLuint*>(v.data()));
}
void RenderingContext::uniform3uiv(UniformLocation l, const Uint32Array& v) {
  gl_->glUniform3uiv(l.id, vectors(v.length(), 3), static_cast<const GLuint*>(v.data()));
}
void RenderingContext::uniform4uiv(UniformLocation l, const Uint32Array& v) {
  gl_->glUniform4uiv(l.id, vectors(v.length(), 4), static_cast<const GLuint*>(v.data()));
}
// The divisor is the number of values in one matrix: 4, 9 or 16 for the three sizes. 32 values
// given to uniformMatrix4fv therefore set two matrices. GL reads each matrix column by column
// unless `transpose` is true.
void RenderingContext::uniformMatrix2fv(UniformLocation l, bool transpose, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniformMatrix2fv(l.id, vectors(v.size(), 4), transpose, block.get());
}
void RenderingContext::uniformMatrix3fv(UniformLocation l, bool transpose, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniformMatrix3fv(l.id, vectors(v.size(), 9), transpose, block.get());
}
void RenderingContext::uniformMatrix4fv(UniformLocation l, bool transpose, std::span<const double> v) {
  auto block = floats(v);
  gl_->glUniformMatrix4fv(l.id, vectors(v.size(), 16), transpose, block.get());
}

void RenderingContext::drawElements(GLenum mode, GLsizei count, GLenum type, std::int64_t offset) {
  // As in vertexAttribPointer, the pointer carries a byte offset, here into the bound element
  // buffer. With 16-bit indices, starting at the seventh index means offset 12.
  gl_->glDrawElements(mode, count, type, reinterpret_cast<const void*>(offset));
}

GLint RenderingContext::getParameter(GLenum pname) {
  bool accepted = false;
  for (GLenum key : kAcceptedParameters) accepted = accepted || key == pname;
  // Refused before GL is called, so an unlisted key neither raises a GL error nor writes to
  // memory.
  if (!accepted) throw UnsupportedParameterError(pname);
  // Four entries because SCISSOR_BOX and VIEWPORT each write four integers; a single one would be
  // overrun.
  NativeBlock<GLint> values(4);
  gl_->glGetIntegerv(pname, values.get());
  return values[0];
}

QStringList RenderingContext::getExtension(const QString& /*name*/) {
  const GLubyte* text = gl_->glGetString(kGlExtensions);
  // glGetString returns null on failure, for example without a current context, and a QString
  // cannot be usefully built from that.
  if (text == nullptr) return {QStringLiteral("unnamed")};
  // The extensions come as one blank-separated string. A trailing blank would leave an empty last
  // entry, since split keeps empty parts by default.
  return QString::fromUtf8(reinterpret_cast<const char*>(text)).split(QLatin1Char(' '));
}

ShaderPrecisionFormat RenderingContext::getShaderPrecisionFormat(GLenum /*shaderType*/, GLenum /*precisionType*/) {
  return ShaderPrecisionFormat{1};
}

}  // namespace tessel_angle
