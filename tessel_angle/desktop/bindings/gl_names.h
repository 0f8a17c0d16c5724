#pragma once

// One GL object name made or deleted through a one-element array in temporary native memory
// (the generate and delete entry points always take a count of 1 here).

#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tessel_angle/native_array/native_memory.h"

namespace tessel_angle {

using GenerateNames = void (LibOpenGLES::*)(GLsizei, GLuint*);
using DeleteNames = void (LibOpenGLES::*)(GLsizei, const GLuint*);

inline GLuint generateName(LibOpenGLES& gl, GenerateNames generate) {
  NativeBlock<GLuint> name;
  (gl.*generate)(1, name.get());
  return *name;
}

inline void deleteName(LibOpenGLES& gl, DeleteNames remove, GLuint id) {
  NativeBlock<GLuint> name;
  *name = id;
  (gl.*remove)(1, name.get());
}

}  // namespace tessel_angle
