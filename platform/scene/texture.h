#pragma once

// Textures and render targets. A data texture holds RGBA8 texels in a native array (rows from
// the first, which GL takes as the bottom row); a cube texture holds prefiltered RGBA float
// faces per mip level; a render target's texture is storage on the GPU that the renderer draws
// into. GPU objects belong to the renderer that uploads them.

#include "platform/scene/gpu_resource.h"
#include "tessel_angle/native_array/native_array.h"

#include <memory>
#include <vector>

namespace platform::scene {

enum class TextureKind { data2D, dataCube, target2D, targetCube };
enum class TextureWrap { clampToEdge, repeat, mirroredRepeat };
enum class TextureFilter { nearest, linear, linearMipmapLinear };
enum class TextureFormat { rgba8, rgba16f };

class Texture : public GpuResource {
 public:
  explicit Texture(TextureKind kind) : kind_(kind) {}
  TextureKind kind() const noexcept { return kind_; }
  bool isCube() const noexcept { return kind_ == TextureKind::dataCube || kind_ == TextureKind::targetCube; }

  TextureWrap wrapS = TextureWrap::clampToEdge;
  TextureWrap wrapT = TextureWrap::clampToEdge;
  TextureFilter minFilter = TextureFilter::linear;
  TextureFilter magFilter = TextureFilter::linear;
  // Texels hold sRGB colours (decoded to linear when sampled); else they are linear.
  bool srgb = false;

 private:
  TextureKind kind_;
};

// width × height RGBA8 texels, 4 bytes each.
class DataTexture : public Texture {
 public:
  DataTexture(std::shared_ptr<tessel_angle::Uint8Array> data, int width, int height)
      : Texture(TextureKind::data2D), data(std::move(data)), width(width), height(height) {}
  std::shared_ptr<tessel_angle::Uint8Array> data;
  int width;
  int height;
};

// Six square faces per level (+x, −x, +y, −y, +z, −z, in GL's cube-map orientation) of
// RGBA floats; level l is size >> l texels wide. Sampled with textureLod.
class CubeTexture : public Texture {
 public:
  CubeTexture(int size, int levels) : Texture(TextureKind::dataCube), size(size), levels(levels) {
    minFilter = TextureFilter::linearMipmapLinear;
    faces.resize(std::size_t(levels) * 6);
  }
  int size;
  int levels;
  // faces[level * 6 + face], 4 floats per texel.
  std::vector<std::shared_ptr<tessel_angle::Float32Array>> faces;
  int levelSize(int level) const { return size >> level; }
};

// A 2D colour target with a depth buffer.
class RenderTarget : public GpuResource {
 public:
  RenderTarget(int width, int height, TextureFormat format = TextureFormat::rgba8)
      : width(width), height(height), format(format), texture(std::make_shared<Texture>(TextureKind::target2D)) {}
  void setSize(int w, int h) {
    width = w;
    height = h;
    needsUpdate();
  }
  // Also disposes the colour texture.
  void dispose() noexcept override {
    GpuResource::dispose();
    texture->dispose();
  }
  int width;
  int height;
  TextureFormat format;
  std::shared_ptr<Texture> texture;
};

// Six square colour faces with a shared depth buffer.
class CubeRenderTarget : public GpuResource {
 public:
  explicit CubeRenderTarget(int size, TextureFormat format = TextureFormat::rgba8)
      : size(size), format(format), texture(std::make_shared<Texture>(TextureKind::targetCube)) {}
  // Also disposes the colour texture.
  void dispose() noexcept override {
    GpuResource::dispose();
    texture->dispose();
  }
  int size;
  TextureFormat format;
  std::shared_ptr<Texture> texture;
};

}  // namespace platform::scene
