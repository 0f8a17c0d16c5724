// The WebGL-style rendering context on llvmpipe (shader and program errors, the fixed answers,
// bindings that keep the GPU context's framebuffer) and on the test-built library (what it
// hands to GL for uploads and extension queries).

#include "tests/tessel_angle/fake_gles.h"
#include "tessel_angle/desktop/wrapper/rendering_context.h"
#include "tests/tessel_angle/gpu_support.h"

#include <gtest/gtest.h>

namespace tessel_angle {
namespace {

using testing::GpuTarget;

constexpr GLenum kVertexShader = 0x8B31;
constexpr GLenum kFragmentShader = 0x8B30;
constexpr GLenum kFramebufferBinding = 0x8CA6;
constexpr GLenum kArrayBufferBinding = 0x8894;
constexpr GLenum kArrayBuffer = 0x8892;

// Each test gets its own GPU context and a 64 by 48 texture. The texture is activated before the
// test body runs, because the tests issue GL calls at once and one of them expects the texture's
// framebuffer to be bound already.
class RenderingContextGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target = GpuTarget::make({64, 48, 1.0, false});
    target.angle->activateTexture(*target.texture);
  }
  void TearDown() override { target.angle->dispose(); }

  RenderingContext context() { return target.texture->getContext(); }
  // Reads GL state directly, past the wrapper's own getParameter, which refuses some of these
  // keys. It goes through a fresh wrapper from context(), yet sees what the test's wrapper did
  // because the state belongs to the GL context.
  GLint integer(GLenum pname) {
    // Four elements leave room for parameters that write several values, such as a rectangle. The
    // zeros give a defined result if GL writes nothing.
    GLint value[4] = {};
    context().gl().glGetIntegerv(pname, value);
    return value[0];
  }
  // Expects source that compiles: a failure throws OpenGLException out of the helper and fails the
  // calling test. The caller deletes the returned shader.
  WebGLShader compiled(RenderingContext& gl, GLenum type, const char* source) {
    WebGLShader shader = gl.createShader(type);
    gl.shaderSource(shader, QString::fromLatin1(source));
    gl.compileShader(shader);
    return shader;
  }

  GpuTarget target;
};

TEST_F(RenderingContextGpuTest, ACompileFailureCarriesTheDriversLog) {
  auto gl = context();
  WebGLShader shader = gl.createShader(kFragmentShader);
  gl.shaderSource(shader, QStringLiteral("#version 300 es\nvoid main() { this is not glsl; }\n"));
  try {
    gl.compileShader(shader);
    // FAIL returns from the test, so the checks after the catch block run only when the expected
    // exception was thrown.
    FAIL() << "the shader compiled";
  } catch (const OpenGLException& error) {
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("\nError compiling shader:\n"))) << error.what();
    // A strictly greater size shows that driver text follows the prefix, without depending on the
    // wording of a particular driver.
    EXPECT_GT(error.message().size(), QStringLiteral("\nError compiling shader:\n").size()) << "the log follows";
    EXPECT_EQ(error.errorCode(), 0);
    EXPECT_TRUE(error.toString().endsWith(QStringLiteral(" GLES error 0 ")));
  }
  // The throw leaves the shader object alive, so its status and its log can still be queried until
  // it is deleted below.
  EXPECT_FALSE(gl.getShaderParameter(shader, 0x8B81));
  EXPECT_TRUE(gl.getShaderInfoLog(shader).value_or(QString()).startsWith(QStringLiteral("\nError compiling shader:\n")));
  gl.deleteShader(shader);
  EXPECT_EQ(OpenGLException(QString(), 0).toString(), QStringLiteral(" GLES error 0 ")) << "an empty log";
}

TEST_F(RenderingContextGpuTest, ALinkFailureCarriesTheProgramsLog) {
  auto gl = context();
  // Both shaders are valid on their own. The vertex stage writes shade as vec3 while the fragment
  // stage reads it as vec4, a conflict that only linking can detect.
  WebGLShader vertex = compiled(gl, kVertexShader,
                                "#version 300 es\nout vec3 shade;\nvoid main() { shade = vec3(1.0); gl_Position = vec4(0.0); }\n");
  WebGLShader fragment = compiled(gl, kFragmentShader,
                                  "#version 300 es\nprecision mediump float;\nin vec4 shade;\nout vec4 color;\n"
                                  "void main() { color = shade; }\n");
  Program program = gl.createProgram();
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  try {
    gl.linkProgram(program);
    FAIL() << "mismatched varyings linked";
  } catch (const OpenGLException& error) {
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("\nError linking program:\n"))) << error.what();
  }
  EXPECT_TRUE(gl.getProgramInfoLog(program).has_value());
  gl.deleteProgram(program);
  gl.deleteShader(vertex);
  gl.deleteShader(fragment);
}

TEST_F(RenderingContextGpuTest, AnswersOnlyItsFourteenParameterKeys) {
  auto gl = context();
  // The messages print the key in decimal, so 0x0CF2 appears as 3314. The last key is the
  // framebuffer binding, which integer() reads from GL without trouble: the refusal comes from the
  // wrapper, not from the driver.
  const std::pair<GLenum, const char*> refused[] = {
      {0x0CF2, " OpenGL getParameter key: 3314 is not support "},
      {0x0CF4, " OpenGL getParameter key: 3316 is not support "},
      {0x0CF3, " OpenGL getParameter key: 3315 is not support "},
      {0x8CA6, " OpenGL getParameter key: 36006 is not support "},
  };
  for (const auto& [key, text] : refused) {
    try {
      gl.getParameter(key);
      FAIL() << key;
    } catch (const UnsupportedParameterError& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
  // The four viewport values all differ, so the 7 read back can only be x, not y, width or height.
  gl.viewport(7, 9, 20, 10);
  EXPECT_EQ(gl.getParameter(0x0BA2), 7) << "the viewport's x only";
  // Only lower bounds are checked here and on the next line, since the actual values depend on the
  // driver.
  EXPECT_GE(gl.getParameter(0x0D33), 2048);
  EXPECT_GE(gl.getParameter(0x8869), 16);
  EXPECT_EQ(gl.getShaderPrecisionFormat(kFragmentShader, 0x8DF2).precision, 1);
  const QStringList extensions = gl.getExtension(QStringLiteral("EXT_color_buffer_float"));
  EXPECT_GT(extensions.size(), 5) << "the whole list, whatever was asked";
}

TEST_F(RenderingContextGpuTest, AMissingFramebufferKeepsTheContextsOwnBoundAndAMissingBufferUnbinds) {
  auto gl = context();
  // Taken before anything is unbound. The texture's framebuffer is an object of its own, so
  // binding 0 for a missing framebuffer would send later drawing away from the texture.
  const GLint own = integer(kFramebufferBinding);
  EXPECT_EQ(GLuint(own), target.texture->fboId);
  gl.bindFramebuffer(0x8D40, std::nullopt);
  EXPECT_EQ(integer(kFramebufferBinding), own);

  Buffer buffer = gl.createBuffer();
  // A real buffer is bound first, so that the 0 read afterwards proves an unbind and not merely
  // the initial state.
  gl.bindBuffer(kArrayBuffer, buffer);
  EXPECT_EQ(GLuint(integer(kArrayBufferBinding)), buffer.id);
  gl.bindBuffer(kArrayBuffer, std::nullopt);
  EXPECT_EQ(integer(kArrayBufferBinding), 0);
  gl.deleteBuffer(buffer);
  gl.deleteFramebuffer(std::nullopt);  // nothing happens
  // GL holds an error until it is read, so this one check also covers the bind and delete calls
  // above.
  EXPECT_EQ(gl.getError(), 0u);
}

TEST_F(RenderingContextGpuTest, ActiveNamesAreCutTo98Bytes) {
  auto gl = context();
  // The name is 2 + 118 = 120 bytes long, so the cut to 98 keeps "u_" and 96 of the letters.
  const std::string longName = "u_" + std::string(118, 'a');
  // The uniform has to contribute to the output colour. A linker may drop an unused one, and then
  // there would be no active uniform to query.
  const std::string fragmentSource = "#version 300 es\nprecision mediump float;\nuniform vec4 " + longName +
                                     ";\nout vec4 color;\nvoid main() { color = " + longName + "; }\n";
  WebGLShader vertex = compiled(gl, kVertexShader, "#version 300 es\nin vec4 p;\nvoid main() { gl_Position = p; }\n");
  WebGLShader fragment = compiled(gl, kFragmentShader, fragmentSource.c_str());
  Program program = gl.createProgram();
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.linkProgram(program);
  // An ASSERT, because index 0 below is valid only if the program has an active uniform.
  ASSERT_EQ(gl.getProgramParameter(program, 0x8B86).id, 1);
  const ActiveInfo uniform = gl.getActiveUniform(program, 0);
  EXPECT_EQ(uniform.name.toStdString(), longName.substr(0, 98));
  EXPECT_EQ(uniform.type, 0x8B52u);  // FLOAT_VEC4
  EXPECT_EQ(gl.getActiveAttrib(program, 0).name, QStringLiteral("p"));
  EXPECT_EQ(gl.getAttribLocation(program, QStringLiteral("p")).id, 0);
  // An unknown name is answered with location -1 and does not throw.
  EXPECT_EQ(gl.getUniformLocation(program, QStringLiteral("nothing")).id, -1);
  gl.deleteProgram(program);
  gl.deleteShader(vertex);
  gl.deleteShader(fragment);
}

TEST(RenderingContextUploads, BufferDataSendsTheWholeArrayWithTheStaticHint) {
  // The record is a global inside the loaded library, so constructing FakeGles clears what an
  // earlier test left. The object must also stay alive while the record pointer is used, since it
  // holds the library open.
  FakeGles fake;
  auto* record = fake.record;
  RenderingContext gl(std::make_shared<LibOpenGLES>(fake.library), 10, 10);
  Float32Array six(6);
  gl.bufferData(kArrayBuffer, six, 0x88E8 /* DYNAMIC_DRAW */);
  // Six floats of 4 bytes each make 24: the size reaches GL in bytes, not in elements.
  EXPECT_EQ(record->bufferSize, 24);
  // The usage passed above was 0x88E8, yet 0x88E4 arrives, so the caller's hint is not forwarded.
  EXPECT_EQ(record->bufferUsage, 0x88E4u);
  // The reset record holds a null string, which the library returns for the extension query. The
  // wrapper turns that into a one-entry list instead of reading through the null pointer.
  EXPECT_EQ(gl.getExtension(QStringLiteral("anything")), QStringList{QStringLiteral("unnamed")}) << "no string";
  // 0x8DB9 does not exist in OpenGL ES: the colour space is kept and nothing reaches GL.
  EXPECT_NO_THROW(gl.setDrawingBufferColorSpace(QStringLiteral("display-p3"))) << "the stand-in has no glEnable";
  EXPECT_EQ(gl.drawingBufferColorSpace(), QStringLiteral("display-p3"));
}

TEST(RenderingContextUploads, VectorAndMatrixCountsAndOffsetsReachGl) {
  FakeGles fake;
  auto* record = fake.record;
  RenderingContext gl(std::make_shared<LibOpenGLES>(fake.library), 10, 10);
  // The count GL expects is in vectors, so the wrapper divides the array length by four: 8 / 4 =
  // 2.
  auto eight = Uint32Array::fromList({7, 1, 2, 3, 4, 5, 6, 7});
  gl.uniform4uiv(UniformLocation{3}, *eight);
  EXPECT_EQ(record->uniformCount, 2) << "eight values are two uvec4";
  EXPECT_EQ(record->firstValue, 7.0f);

  std::vector<double> matrices(32, 0.0);
  // The wrapper takes doubles but GL takes floats, so the value must arrive narrowed to exactly
  // 0.1f. The matrix count is 32 / 16 = 2.
  matrices[0] = 0.1;
  gl.uniformMatrix4fv(UniformLocation{4}, false, matrices);
  EXPECT_EQ(record->uniformCount, 2) << "32 values are two matrices";
  // The reset record starts at 0xFF, so a 0 here shows that the false argument really arrived.
  EXPECT_EQ(record->transpose, 0);
  EXPECT_EQ(record->firstValue, 0.1f);

  // Stride 12 and offset 48 differ, so swapped arguments would show up in the recorded pointer.
  gl.vertexAttribPointer(0, 3, 0x1406, false, 12, 48);
  EXPECT_EQ(record->offset, reinterpret_cast<const void*>(48)) << "a byte offset into the bound buffer";
  // Both calls record into the same field, so this offset differs from the 48 above to prove that
  // the second call wrote it.
  gl.drawElements(0x0004, 6, 0x1403, 64);
  EXPECT_EQ(record->offset, reinterpret_cast<const void*>(64));
}

}  // namespace
}  // namespace tessel_angle
