/*
 * Gives resources process-wide serial numbers from an atomic counter starting at 1.
 */
#include "platform/scene/gpu_resource.h"

#include <atomic>

namespace platform::scene {

namespace {
std::atomic<std::uint64_t> nextResourceId{1};
}  // namespace

GpuResource::GpuResource() : id_(nextResourceId++) {}

}  // namespace platform::scene
