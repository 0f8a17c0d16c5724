/*
 * Gives the scene code its GL numbers as typed constants in a namespace, without including a GL
 * header. The values are fixed by the OpenGL ES standard and go to the driver as they stand, so
 * none may be renumbered. All share one integer type, so the compiler does not notice a constant
 * passed in the wrong place.
 */
#pragma once

// The OpenGL ES 3.0 enumerants the scene renderer uses.

#include <cstdint>

namespace platform::scene::gl {

// POINTS and LINES equal ZERO and ONE below; only the call they are passed to tells them apart.
constexpr std::uint32_t POINTS = 0x0000, LINES = 0x0001, LINE_STRIP = 0x0003, TRIANGLES = 0x0004;
constexpr std::uint32_t DEPTH_TEST = 0x0B71, BLEND = 0x0BE2, CULL_FACE = 0x0B44, SCISSOR_TEST = 0x0C11;
constexpr std::uint32_t FRONT = 0x0404, BACK = 0x0405;
constexpr std::uint32_t ZERO = 0, ONE = 1, SRC_ALPHA = 0x0302, ONE_MINUS_SRC_ALPHA = 0x0303;
constexpr std::uint32_t FUNC_ADD = 0x8006, LEQUAL = 0x0203;
// Single bits, joined with | to clear several buffers in one call.
constexpr std::uint32_t COLOR_BUFFER_BIT = 0x4000, DEPTH_BUFFER_BIT = 0x0100, STENCIL_BUFFER_BIT = 0x0400;
constexpr std::uint32_t ARRAY_BUFFER = 0x8892, ELEMENT_ARRAY_BUFFER = 0x8893, STATIC_DRAW = 0x88E4;
constexpr std::uint32_t FLOAT = 0x1406, UNSIGNED_INT = 0x1405, UNSIGNED_BYTE = 0x1401;
// The six faces are numbered consecutively from POSITIVE_X in the order +x, −x, +y, −y, +z, −z, so
// face 3 is POSITIVE_X + 3.
constexpr std::uint32_t TEXTURE_2D = 0x0DE1, TEXTURE_CUBE_MAP = 0x8513, TEXTURE_CUBE_MAP_POSITIVE_X = 0x8515;
// Texture unit n is TEXTURE0 + n.
constexpr std::uint32_t TEXTURE0 = 0x84C0;
constexpr std::uint32_t TEXTURE_MAG_FILTER = 0x2800, TEXTURE_MIN_FILTER = 0x2801, TEXTURE_WRAP_S = 0x2802,
                        TEXTURE_WRAP_T = 0x2803, TEXTURE_WRAP_R = 0x8072, TEXTURE_BASE_LEVEL = 0x813C,
                        TEXTURE_MAX_LEVEL = 0x813D;
constexpr std::uint32_t NEAREST = 0x2600, LINEAR = 0x2601, LINEAR_MIPMAP_LINEAR = 0x2703;
constexpr std::uint32_t CLAMP_TO_EDGE = 0x812F, REPEAT = 0x2901, MIRRORED_REPEAT = 0x8370;
constexpr std::uint32_t RGBA = 0x1908, RGBA8 = 0x8058, SRGB8_ALPHA8 = 0x8C43, RGBA16F = 0x881A,
                        DEPTH24_STENCIL8 = 0x88F0;
// Binding to FRAMEBUFFER sets both the draw and the read binding; the other two set one each.
constexpr std::uint32_t FRAMEBUFFER = 0x8D40, READ_FRAMEBUFFER = 0x8CA8, DRAW_FRAMEBUFFER = 0x8CA9,
                        RENDERBUFFER = 0x8D41, COLOR_ATTACHMENT0 = 0x8CE0, DEPTH_STENCIL_ATTACHMENT = 0x821A,
                        FRAMEBUFFER_COMPLETE = 0x8CD5;
constexpr std::uint32_t DRAW_FRAMEBUFFER_BINDING = 0x8CA6, READ_FRAMEBUFFER_BINDING = 0x8CAA;
constexpr std::uint32_t VERTEX_SHADER = 0x8B31, FRAGMENT_SHADER = 0x8B30;
constexpr std::uint32_t PACK_ALIGNMENT = 0x0D05, UNPACK_ALIGNMENT = 0x0CF5;
constexpr std::uint32_t MAX_SAMPLES = 0x8D57;
constexpr std::uint32_t RENDERER = 0x1F01;

}  // namespace platform::scene::gl
