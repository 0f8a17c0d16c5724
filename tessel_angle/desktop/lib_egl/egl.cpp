/*
 * Wraps the raw EGL bindings in checked calls that throw an EglException, with a readable message
 * and the EGL error code, where the raw call reports failure. The EGL objects share one
 * process-wide LibEGL, counted by users: loadEGL joins it, dispose leaves it, and the last one out
 * releases it. Calls made before loadEGL or after dispose throw EglNotLoadedError through lib().
 * Each object also keeps its own small substitute surfaces, one per display, which eglMakeCurrent
 * uses in place of marker handles. The shared state has no lock.
 */
#include "tessel_angle/desktop/lib_egl/egl.h"

#include "tessel_angle/native_array/native_memory.h"

#include <cstdint>

namespace tessel_angle {

namespace {

constexpr EGLint kEglContextClientVersion = 0x3098;
constexpr EGLint kClientVersion = 3;
// Caps both config queries, so their results hold one config or none.
constexpr EGLint kMaxConfigs = 1;

struct SharedBinding {
  std::shared_ptr<LibEGL> lib;
  int users = 0;
  EGL::LibraryOpener opener;
};

// Being a function-local static, the binding is built on first use and does not depend on
// initialisation order between source files.
SharedBinding& shared() {
  static SharedBinding binding;
  return binding;
}

std::shared_ptr<platform::SymbolSource> openSystemLibrary() {
  return platform::DynamicLibrary::open(platform::sharedLibraryFileName(kEglLibraryName));
}

// Treats tiny addresses as markers instead of real pointers: 1 and 999 count, 1000 does not. Null
// does not count either, so unbinding with null surfaces never brings in a substitute.
bool isSubstituteHandle(EGLHandle handle) {
  const auto address = reinterpret_cast<std::intptr_t>(handle);
  return address >= 1 && address <= 999;
}

QString number(std::int64_t value) { return QString::number(value); }

}  // namespace

EGL::~EGL() { dispose(); }

// Returns the previous opener so that a caller can put it back. A library already loaded stays in
// use; the new opener matters the next time loadEGL finds none.
EGL::LibraryOpener EGL::setLibraryOpener(LibraryOpener opener) { return std::exchange(shared().opener, std::move(opener)); }

bool EGL::sharedBindingLoaded() noexcept { return shared().lib != nullptr; }
int EGL::sharedBindingUsers() noexcept { return shared().users; }

// Counts each object once however often it is called. The user count rises last, so an opener that
// throws leaves both the object and the shared state as they were.
void EGL::loadEGL() {
  if (lib_) return;
  auto& binding = shared();
  if (!binding.lib) {
    auto source = binding.opener ? binding.opener() : openSystemLibrary();
    binding.lib = std::make_shared<LibEGL>(std::move(source));
  }
  lib_ = binding.lib;
  ++binding.users;
}

// Repeated calls do nothing, so the destructor may follow an explicit dispose. Substitute surfaces
// go first because destroying them needs lib_. With two users, the first dispose lowers the count
// to 1 and keeps the library, and the second reaches 0 and drops it.
void EGL::dispose() {
  if (!lib_) return;
  while (!substitutes_.empty()) destroySubstitute(substitutes_.back().first);
  lib_.reset();
  auto& binding = shared();
  if (--binding.users <= 0) {
    binding.users = 0;
    binding.lib.reset();
  }
}

LibEGL& EGL::lib() const {
  if (!lib_) throw EglNotLoadedError();
  return *lib_;
}

// Does not return, so code after a check runs only on success. Callers must make no EGL call
// between the failure and this one, or the code read here would belong to that other call.
void EGL::fail(const QString& message) const { throw EglException(message, lib().eglGetError()); }

EGLHandle EGL::eglGetDisplay() {
  EGLHandle display = lib().eglGetDisplay(nullptr);
  if (display == nullptr) fail(QStringLiteral("No display matching display ID [null] was found."));
  return display;
}

EglInitializeResult EGL::eglInitialize(EGLHandle display) {
  EGLBoolean result;
  EglInitializeResult version;
  {
    NativeBlock<EGLint> major;
    NativeBlock<EGLint> minor;
    result = lib().eglInitialize(display, major.get(), minor.get());
    // Copied out while the native blocks still exist; they end with this scope.
    version = {*major, *minor};
  }
  if (result != kEglTrue) fail(QStringLiteral("Failed to initialize with display [") + handleText(display) + QLatin1Char(']'));
  return version;
}

std::vector<EGLHandle> EGL::eglGetConfigs(EGLHandle display) {
  std::vector<EGLHandle> configs;
  EGLBoolean result;
  {
    NativeBlock<EGLHandle> configSlots{kMaxConfigs};
    NativeBlock<EGLint> count;
    result = lib().eglGetConfigs(display, configSlots.get(), kMaxConfigs, count.get());
    if (result == kEglTrue) {
      for (EGLint i = 0; i < *count && i < kMaxConfigs; ++i) configs.push_back(configSlots[i]);
    }
  }
  if (result != kEglTrue) {
    fail(QStringLiteral("Failed to get configs for display [") + handleText(display) + QStringLiteral("], max configs ") +
         number(kMaxConfigs) + QLatin1Char('.'));
  }
  return configs;
}

// Builds the flat list EGL expects, key then value, closed by kEglNone: two attributes fill
// indexes 0 to 3, and the terminator sits at index 4 of 5. A successful call that matches nothing
// returns an empty vector, so callers have to check for that.
std::vector<EGLHandle> EGL::eglChooseConfig(EGLHandle display, const EglConfigAttributes& attributes) {
  std::vector<EGLHandle> configs;
  EGLBoolean result;
  {
    NativeBlock<EGLint> list(2 * attributes.size() + 1);
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      list[2 * i] = eglConstant(attributes[i].first);
      list[2 * i + 1] = static_cast<EGLint>(attributes[i].second);
    }
    list[2 * attributes.size()] = kEglNone;
    NativeBlock<EGLHandle> configSlots{kMaxConfigs};
    NativeBlock<EGLint> count;
    result = lib().eglChooseConfig(display, list.get(), configSlots.get(), kMaxConfigs, count.get());
    if (result == kEglTrue) {
      for (EGLint i = 0; i < *count && i < kMaxConfigs; ++i) configs.push_back(configSlots[i]);
    }
  }
  if (result != kEglTrue) {
    fail(QStringLiteral("Failed to choose config for display [") + handleText(display) + QStringLiteral("], attributes ") +
         toString(attributes) + QStringLiteral(", max configs ") + number(kMaxConfigs) + QLatin1Char('.'));
  }
  return configs;
}

// The list asks for a version 3 context. A null shareContext means nothing is shared.
EGLHandle EGL::eglCreateContext(EGLHandle display, EGLHandle config, EGLHandle shareContext) {
  EGLHandle context;
  {
    NativeBlock<EGLint> list(3);
    list[0] = kEglContextClientVersion;
    list[1] = kClientVersion;
    list[2] = kEglNone;
    context = lib().eglCreateContext(display, config, shareContext, list.get());
  }
  if (context == nullptr) {
    fail(QStringLiteral("Failed to create context for display [") + handleText(display) + QStringLiteral("], config [") +
         handleText(config) + QStringLiteral("], context client version ") + number(kClientVersion) +
         QStringLiteral(", share context [") + handleText(shareContext) + QStringLiteral("]."));
  }
  return context;
}

// Reuses the display's 4 x 4 pbuffer surface if there is one, so repeated eglMakeCurrent calls
// create a single surface. Returns null when the display lists no config, and throws when a query
// or the creation fails; eglMakeCurrent handles both.
EGLHandle EGL::substituteSurface(EGLHandle display) {
  for (const auto& [d, surface] : substitutes_) {
    if (d == display) return surface;
  }
  const auto configs = eglGetConfigs(display);
  if (configs.empty()) return nullptr;
  EGLHandle surface = eglCreatePbufferSurface(
      display, configs.front(), {{EglSurfaceAttributes::width, 4}, {EglSurfaceAttributes::height, 4}});
  substitutes_.emplace_back(display, surface);
  return surface;
}

void EGL::destroySubstitute(EGLHandle display) noexcept {
  for (auto it = substitutes_.begin(); it != substitutes_.end(); ++it) {
    if (it->first != display) continue;
    EGLHandle surface = it->second;
    // Erased before the EGL call, so the entry is gone even if that call throws; the loop in
    // dispose relies on this to end.
    substitutes_.erase(it);
    try {
      lib().eglDestroySurface(display, surface);
    } catch (...) {
      // The binding lost its entry point: nothing more can be released.
    }
    return;
  }
}

// If either surface is a marker, one substitute surface first serves for both drawing and reading.
// When that attempt fails, the handles are passed on as given, and only the result of this second
// call is reported.
void EGL::eglMakeCurrent(EGLHandle display, EGLHandle draw, EGLHandle read, EGLHandle context) {
  auto& egl = lib();
  if ((isSubstituteHandle(draw) || isSubstituteHandle(read)) && display != nullptr) {
    try {
      EGLHandle surface = substituteSurface(display);
      // A plain failure result falls through in the same way as an exception.
      if (surface != nullptr && egl.eglMakeCurrent(display, surface, surface, context) == kEglTrue) return;
    } catch (...) {
      // The substitute is only an attempt: fall through to the given handles.
    }
  }
  if (egl.eglMakeCurrent(display, draw, read, context) != kEglTrue) {
    fail(QStringLiteral("Failed to make current using display [") + handleText(display) + QStringLiteral("], draw [") +
         handleText(draw) + QStringLiteral("], read [") + handleText(read) + QStringLiteral("], context [") +
         handleText(context) + QStringLiteral("]."));
  }
}

EGLHandle EGL::eglCreatePbufferSurface(EGLHandle display, EGLHandle config, const EglSurfaceAttributeMap& attributes) {
  EGLHandle surface;
  // Kept for the error message alone: the list is already freed when the message is built, so the
  // address is printed and never read through.
  const void* listAddress;
  {
    NativeBlock<EGLint> list(2 * attributes.size() + 1);
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      list[2 * i] = toIntValue(attributes[i].first);
      list[2 * i + 1] = static_cast<EGLint>(attributes[i].second);
    }
    list[2 * attributes.size()] = kEglNone;
    listAddress = list.get();
    surface = lib().eglCreatePbufferSurface(display, config, list.get());
  }
  if (surface == nullptr) {
    fail(QStringLiteral("Failed to create Pbuffer surface for display [") + handleText(display) +
         QStringLiteral("], config [") + handleText(config) + QStringLiteral("], attributes [") + handleText(listAddress) +
         QStringLiteral("]."));
  }
  return surface;
}

EGLHandle EGL::eglCreatePbufferFromClientBuffer(EGLHandle display, EGLHandle buffer, EGLHandle config,
                                                const EGLint* attributeList) {
  auto& egl = lib();
  EGLHandle surface =
      egl.eglCreatePbufferFromClientBuffer(display, kEglD3dTexture2dShareHandleAngle, buffer, config, attributeList);
  if (surface == nullptr) {
    // Reading the error also resets it, so the code is saved for the message text before fail
    // reads again.
    const EGLint first = egl.eglGetError();
    fail(QStringLiteral("Failed to create PBuffer from client buffer for display [") + handleText(display) +
         QStringLiteral("], buffer type [") + number(kEglD3dTexture2dShareHandleAngle) + QStringLiteral("], buffer [") +
         handleText(buffer) + QStringLiteral("], config [") + handleText(config) + QStringLiteral("]. EGL error: ") +
         number(first));
  }
  return surface;
}

// Falls back to kEglTexture2D when the config attribute cannot be queried, so a failed query does
// not throw.
EGLint EGL::getTextureTarget(EGLHandle display, EGLHandle config) {
  NativeBlock<EGLint> value;
  const EGLBoolean result = lib().eglGetConfigAttrib(display, config, kEglBindToTextureTargetAngle, value.get());
  return result != 0 ? *value : kEglTexture2D;
}

void EGL::eglSwapBuffers(EGLHandle display, EGLHandle surface) {
  if (lib().eglSwapBuffers(display, surface) != kEglTrue) {
    fail(QStringLiteral("Failed to swap buffers using display [") + handleText(display) + QStringLiteral("], surface [") +
         handleText(surface) + QStringLiteral("]."));
  }
}

// Hands back EGL's result without throwing, unlike eglDestroyContext, so the caller has to check
// it.
EGLBoolean EGL::eglDestroySurface(EGLHandle display, EGLHandle surface) { return lib().eglDestroySurface(display, surface); }

// A failure throws before the substitute is touched. Substitutes are kept by display, not by
// context, so destroying one context drops the surface for that whole display; a later
// eglMakeCurrent with a marker handle creates a new one.
void EGL::eglDestroyContext(EGLHandle display, EGLHandle context) {
  if (lib().eglDestroyContext(display, context) != kEglTrue) {
    fail(QStringLiteral("Failed to destroy context [") + handleText(display) + QStringLiteral("], surface [") +
         handleText(context) + QStringLiteral("]."));
  }
  // The context's substitute surface goes with it.
  destroySubstitute(display);
}

// Reading clears the code, so a second read straight afterwards, here or through eglGetErrorCode,
// reports success.
EglError EGL::eglGetError() { return toEglError(lib().eglGetError()); }

EGLint EGL::eglGetErrorCode() { return lib().eglGetError(); }

}  // namespace tessel_angle
