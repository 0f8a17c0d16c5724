#pragma once

// What geometries, materials, textures and render targets share: a serial number that the
// renderer keys its GPU objects by, a version that asks for a new upload, and dispose, which
// asks the renderer to free the GPU objects (the data stays; a later draw uploads again).

#include <cstdint>
#include <memory>

namespace platform::scene {

class GpuResource {
 public:
  GpuResource();
  virtual ~GpuResource() = default;
  GpuResource(const GpuResource&) = delete;
  GpuResource& operator=(const GpuResource&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  // Bumped by needsUpdate(); the renderer uploads again when it differs from what it has.
  std::uint32_t version() const noexcept { return version_; }
  void needsUpdate() noexcept { ++version_; }
  // Bumped by every dispose().
  std::uint32_t disposals() const noexcept { return disposals_; }
  virtual void dispose() noexcept { ++disposals_; }
  // Expires when the resource is destroyed (the renderer then frees its GPU objects).
  std::weak_ptr<const void> lifeToken() const noexcept { return alive_; }

 private:
  std::shared_ptr<const void> alive_ = std::make_shared<char>();
  std::uint64_t id_;
  std::uint32_t version_ = 0;
  std::uint32_t disposals_ = 0;
};

}  // namespace platform::scene
