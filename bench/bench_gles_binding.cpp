// The cost of a GL call through the run-time binding of the GPU package, beside a plain call
// through a function pointer looked up once (the floor), on the system's OpenGL ES library
// (without a current context the dispatch library answers with its no-op entry points, so the
// call itself is nearly free and what is left is the binding's own cost). Also a matrix uniform
// through the rendering context (doubles narrowed into a temporary native block) beside the
// same call with floats already on the stack.

#include "bench/bench_pairs.h"
#include "platform/system/dynamic_library.h"
#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tessel_angle/desktop/wrapper/rendering_context.h"

#include <memory>
#include <vector>

namespace {

using namespace tessel_angle;

std::shared_ptr<platform::DynamicLibrary> gles() {
  static auto library = platform::DynamicLibrary::open(kGlesLibraryName);
  return library;
}

void BM_BindingGetError(benchmark::State& state) {
  LibOpenGLES gl(gles());
  for (auto _ : state) benchmark::DoNotOptimize(gl.glGetError());
}
BENCHMARK(BM_BindingGetError);

void BM_FloorPointerGetError(benchmark::State& state) {
  auto fn = reinterpret_cast<GLenum (*)()>(gles()->symbol("glGetError"));
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) benchmark::DoNotOptimize(fn());
}
BENCHMARK(BM_FloorPointerGetError);

void BM_ContextUniformMatrix4fv(benchmark::State& state) {
  RenderingContext gl(std::make_shared<LibOpenGLES>(gles()), 1, 1);
  const std::vector<double> matrix(16, 0.5);
  for (auto _ : state) gl.uniformMatrix4fv(UniformLocation{0}, false, matrix);
}
BENCHMARK(BM_ContextUniformMatrix4fv);

void BM_FloorPointerUniformMatrix4fv(benchmark::State& state) {
  auto fn = reinterpret_cast<void (*)(GLint, GLsizei, GLboolean, const GLfloat*)>(gles()->symbol("glUniformMatrix4fv"));
  const std::vector<double> matrix(16, 0.5);
  for (auto _ : state) {
    GLfloat values[16];
    for (int i = 0; i < 16; ++i) values[i] = static_cast<GLfloat>(matrix[i]);
    fn(0, 1, 0, values);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorPointerUniformMatrix4fv);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithFloors(argc, argv,
                              {{"BM_BindingGetError", "BM_FloorPointerGetError"},
                               {"BM_ContextUniformMatrix4fv", "BM_FloorPointerUniformMatrix4fv"}});
}
