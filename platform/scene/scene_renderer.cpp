/*
 * Draws a scene graph through a GL context into the framebuffer the caller has bound, or into a 2D
 * or cube target. A frame updates the world matrices, collects lights and sorted draw items,
 * clears, draws opaque before transparent items and restores the framebuffer bindings. GPU copies
 * are made on first use, cached by id or shader variant, and those whose source has gone are swept
 * at the start of a frame. On the economical path the output keeps its pixels between frames, so
 * the clear, the drawn rectangle and the change reported to the read-back are tracked together.
 * Call release() while the context still works to delete the cached GL objects.
 */
#include "platform/scene/scene_renderer.h"

#include "platform/scene/edge_smoothing.h"
#include "platform/scene/gl_constants.h"
#include "platform/scene/lights.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/rasteriser_memory.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_shaders.h"
#include "platform/scene/texture.h"

#include <QRect>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace platform::scene {

using tessel_angle::Buffer;
using tessel_angle::Framebuffer;
using tessel_angle::GLint;
using tessel_angle::GLuint;
using tessel_angle::Program;
using tessel_angle::Renderbuffer;
using tessel_angle::RenderingContext;
using tessel_angle::UniformLocation;
using tessel_angle::VertexArrayObject;
using tessel_angle::WebGLTexture;

namespace {

// Attribute names by their fixed shader locations.
const QString kAttributeNames[] = {QStringLiteral("position"), QStringLiteral("normal"), QStringLiteral("uv"),
                                  QStringLiteral("color")};
// Each role has its own texture unit, so a map and an environment map bound for one draw do not
// replace each other.
constexpr int kMapUnit = 0;
// A clear is cut to a region only when the region is at most this share (1/n) of the output.
constexpr int kScissoredClearShare = 8;
constexpr int kEnvMapUnit = 1;

// Ties a GPU copy to the resource it was made from without keeping that resource alive. stale()
// tests the weak pointer first and stops there when it has expired, so the plain owner pointer is
// not followed after the resource is gone. The disposal count catches a resource that still exists
// but was disposed after the copy was made.
struct Tracked {
  std::weak_ptr<const void> life;
  const GpuResource* owner = nullptr;
  std::uint32_t disposals = 0;

  // Call this when the GPU copy is made. An entry that was not tracked counts as stale, because an
  // empty weak_ptr is expired.
  void track(const GpuResource& resource) {
    life = resource.lifeToken();
    owner = &resource;
    disposals = resource.disposals();
  }
  // Destroyed or disposed since it was made.
  bool stale() const { return life.expired() || owner->disposals() != disposals; }
};

// Array positions are the shader locations: 0 position, 1 normal, 2 uv, 3 color. The flags record
// which buffers exist, so that freeGeometry deletes just those that were created.
struct GeometryGpu : Tracked {
  VertexArrayObject vao;
  std::array<Buffer, 4> buffers{};
  std::array<bool, 4> hasBuffer{};
  Buffer index;
  bool hasIndex = false;
  // What the vertex array was set up from: per attribute (array address, version), then index.
  std::vector<std::pair<const void*, std::uint32_t>> signature;
  // These two feed the shader choice in prepareDraw, which falls back when the geometry lacks the
  // attribute.
  bool hasColor = false;
  bool hasNormal = false;
};

struct TextureGpu : Tracked {
  WebGLTexture texture;
  // The source version last uploaded. When the source has another one, sampler() uploads again
  // into the same GL texture.
  std::uint32_t version = 0;
  bool cube = false;
  // Index of the last mip level uploaded for a cube map: six levels give 5. It stays 0 for a 2D
  // map.
  float maxLod = 0;
  // A linear 2D map whose texels all hold one colour (only alpha varies): that colour.
  std::optional<Color> uniformRgb;
};

struct TargetGpu : Tracked {
  Framebuffer framebuffer;
  WebGLTexture colour;
  Renderbuffer depth;
  // A different version on the resource makes targetGpu throw the whole target away and build it
  // anew.
  std::uint32_t version = 0;
  int width = 0, height = 0;
  bool cube = false;
  // What the storage really is: a request for rgba16f falls back to RGBA8 where half floats cannot
  // be rendered to. The read functions choose their pixel type by this, not by the requested
  // format.
  bool halfFloat = false;
  // Id of the Texture through which materials refer to this target; sampler() searches by it. It
  // is 0 when the target has no texture.
  std::uint64_t textureId = 0;
};

// What a draw binds for a texture.
struct Sampler {
  // The handle is a copy, but the GL texture still belongs to the cache, so a Sampler must not be
  // kept past the next sweep.
  WebGLTexture texture;
  bool cube = false;
  float maxLod = 0;
  std::optional<Color> uniformRgb;
};

// The one colour of a linear map's RGBA8 texels, when they all share it.
std::optional<Color> uniformTexelRgb(const DataTexture& data) {
  // The bytes of an sRGB map are not linear, so dividing them by 255 would give a wrong colour.
  if (data.srgb) return std::nullopt;
  const auto bytes = data.data->toTypedList();
  const std::size_t count = std::size_t(data.width) * data.height;
  // Each texel is compared with the first, leaving alpha out: (255, 51, 0, 10) and (255, 51, 0,
  // 200) agree and give {1, 0.2, 0}. The caller must have checked that there is at least one texel
  // and that the buffer is long enough.
  for (std::size_t i = 1; i < count; ++i) {
    if (bytes[i * 4] != bytes[0] || bytes[i * 4 + 1] != bytes[1] || bytes[i * 4 + 2] != bytes[2]) return std::nullopt;
  }
  return Color{float(bytes[0]) / 255.0f, float(bytes[1]) / 255.0f, float(bytes[2]) / 255.0f};
}

// The locations are looked up once after linking, which spares a query by name for each draw.
struct ProgramGpu {
  Program program;
  UniformLocation modelMatrix, viewMatrix, projectionMatrix, normalMatrix;
  UniformLocation diffuse, opacity, opaqueOutput, toneMappingExposure, map;
  UniformLocation cameraPosition, roughness, metalness, emissive, ambientLightColor;
  UniformLocation directionalLightCount, directionalLightDirection, directionalLightColor;
  UniformLocation hemisphereLightCount, hemisphereLightDirection, hemisphereLightSky, hemisphereLightGround;
  UniformLocation envMap, envMapIntensity, envMapMaxLod;
  UniformLocation pointSize, pointScale;
  UniformLocation mapRgb;
};


// Light values flattened to three numbers per light, as uniform3fv takes them: light i starts at
// element 3 × i. The lists of one kind grow together, so an index means the same light in each of
// them.
struct Lights {
  Color ambient{0, 0, 0};
  std::vector<double> directionalDirections, directionalColours;
  std::vector<double> hemisphereDirections, hemisphereSkies, hemisphereGrounds;
  int directionalCount = 0, hemisphereCount = 0;
};

// One range of a geometry with one material; a mesh with a material group can give several. The
// pointers are borrowed from the scene, so an item is good only for the frame that collected it.
struct RenderItem {
  SceneNode* node;
  MeshGeometry* geometry;
  Material* material;
  // Counted in indices for an indexed geometry, otherwise in vertices.
  int start;
  int count;
  // Projected depth of the bounding sphere's centre, the sort key within one renderOrder. The
  // whole geometry shares it, so items from different groups of one mesh tie.
  float z;
  int order;  // collection order, for a stable sort
};

std::vector<double> matrixValues(const Matrix4& m) { return {m.e.begin(), m.e.end()}; }

void push(std::vector<double>& out, Vector3 v) { out.insert(out.end(), {v.x, v.y, v.z}); }
void push(std::vector<double>& out, Color c) { out.insert(out.end(), {c.r, c.g, c.b}); }

// The fallback sits after the switch, so a value outside the enum still gives a valid GL constant.
GLint glWrap(TextureWrap wrap) {
  switch (wrap) {
    case TextureWrap::repeat: return GLint(gl::REPEAT);
    case TextureWrap::mirroredRepeat: return GLint(gl::MIRRORED_REPEAT);
    case TextureWrap::clampToEdge: break;
  }
  return GLint(gl::CLAMP_TO_EDGE);
}

GLint glFilter(TextureFilter filter) {
  switch (filter) {
    case TextureFilter::nearest: return GLint(gl::NEAREST);
    case TextureFilter::linearMipmapLinear: return GLint(gl::LINEAR_MIPMAP_LINEAR);
    case TextureFilter::linear: break;
  }
  return GLint(gl::LINEAR);
}

}  // namespace

// State and work behind the public class. Width and height are logical sizes. The four-int
// rectangles are {x, y, width, height} in drawing pixels from the bottom left, as GL counts, while
// the QRects count from the top left, as the read-back does. Mixing the two flips a region
// vertically.
struct SceneRenderer::Impl {
  explicit Impl(RenderingContext context, Options options) : gl(std::move(context)), options(options) {}

  RenderingContext gl;
  Options options;
  Color clear{0, 0, 0};
  float clearAlpha = 1;
  double ratio = 1;
  int width = 0, height = 0;
  std::array<int, 4> viewport{};  // drawing pixels

  // Where renders go.
  RenderTarget* target2D = nullptr;
  // At most one of the two targets is set, since each setRenderTarget clears the other; both null
  // means the output. They are borrowed and must outlive their use here.
  CubeRenderTarget* targetCube = nullptr;
  int cubeFace = 0;

  // std::map keeps its entries in place when others are added. The references that geometryGpu and
  // programFor return, and the pointers in PreparedDraw, depend on that.
  std::map<ShaderVariant, ProgramGpu> programs;
  std::map<std::uint64_t, GeometryGpu> geometries;
  std::map<std::uint64_t, TextureGpu> textures;
  std::map<std::uint64_t, TargetGpu> targets;
  std::optional<bool> software;

  // The economical path's rectangle for the edge smoothing after read-back (top-left origin).
  QRect edgeRect;
  // The last frame drawn to the output was cleared opaque.
  bool outputOpaque = false;

  // On the economical path the output keeps its pixels between frames: a frame clears, and the
  // read-back copies, only the part where this frame or the one before drew anything. What the
  // output holds besides its clear (drawing pixels, from the bottom left), the clear it holds,
  // and what changed since the read-back last asked (top-left origin).
  struct OutputClear {
    float r = 0, g = 0, b = 0, a = 0;
    std::array<int, 4> viewport{};
    int width = 0, height = 0;
    // Part of the comparison because another framebuffer holds other pixels. GL names are not
    // negative, so −1 matches no real binding.
    GLint framebuffer = -1;
    bool operator==(const OutputClear&) const = default;
  };
  std::optional<OutputClear> outputClear;  // unknown: the next frame clears everything
  std::array<int, 4> outputDrawn{};
  QRect outputChange;

  // The multisampled buffer for the output.
  Framebuffer msaaFramebuffer;
  Renderbuffer msaaColour, msaaDepth;
  int msaaWidth = 0, msaaHeight = 0;
  bool hasMsaa = false;

  std::optional<bool> halfFloat;
  Info info;

  // The product is cut towards zero: 333 logical pixels at a ratio of 1.5 give 499.
  int drawingWidth() const { return int(width * ratio); }
  int drawingHeight() const { return int(height * ratio); }

  GLint integer(std::uint32_t pname) {
    // Room for four values, because some parameters, such as the viewport, write that many. The
    // first one is returned.
    GLint values[4] = {};
    gl.gl().glGetIntegerv(pname, values);
    return values[0];
  }

  // ---- resources ----------------------------------------------------------------------------

  // Frees the entries of `map` whose resource was destroyed or disposed.
  template <typename Map, typename Free>
  static void sweep(Map& map, Free free) {
    // The iterator moves on in one branch only, as erase already returns the entry after the
    // removed one.
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.stale()) {
        free(it->second);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Runs before a frame looks anything up, so no draw of that frame refers to an entry removed
  // here. Programs belong to a shader variant rather than a resource, so they stay until
  // release().
  void sweep() {
    sweep(geometries, [&](GeometryGpu& g) { freeGeometry(g); });
    sweep(textures, [&](TextureGpu& t) { gl.deleteTexture(t.texture); });
    sweep(targets, [&](TargetGpu& t) { freeTarget(t); });
  }

  // Leaves the flags as they are, so the entry must be dropped right afterwards; a second call
  // would delete the same names again.
  void freeGeometry(GeometryGpu& g) {
    for (int i = 0; i < 4; ++i) {
      if (g.hasBuffer[i]) gl.deleteBuffer(g.buffers[i]);
    }
    if (g.hasIndex) gl.deleteBuffer(g.index);
    gl.deleteVertexArray(g.vao);
  }

  void freeTarget(TargetGpu& t) {
    gl.deleteFramebuffer(t.framebuffer);
    gl.deleteTexture(t.colour);
    gl.deleteRenderbuffer(t.depth);
  }

  void freeMsaa() {
    // Makes the call free of effect when there is no buffer, so render() can make it on each frame
    // without multisampling.
    if (!hasMsaa) return;
    gl.deleteFramebuffer(msaaFramebuffer);
    gl.deleteRenderbuffer(msaaColour);
    gl.deleteRenderbuffer(msaaDepth);
    hasMsaa = false;
  }

  // The rectangle (drawing pixels, from the bottom left, inside the viewport) that holds every
  // lit object of `items`, grown by two pixels; the whole viewport when one reaches behind
  // the camera; empty without any.
  std::array<int, 4> litRectangle(const std::vector<RenderItem>& items, const Matrix4& viewProjection) const {
    return boundsRectangle(items, viewProjection, 2, true);
  }

  // The rectangle that holds every fragment `items` can draw, grown by `margin` pixels; the
  // whole viewport when one reaches behind the camera or has no bounds to go by (points grow
  // with their size on the screen).
  std::array<int, 4> drawnRectangle(const std::vector<RenderItem>& items, const Matrix4& viewProjection,
                                    int margin) const {
    for (const RenderItem& item : items) {
      // One item without usable bounds decides for the whole list. An empty list passes through
      // and gives an empty rectangle.
      if (item.node->kind() == NodeKind::points || !item.geometry->boundingSphere) return viewport;
    }
    return boundsRectangle(items, viewProjection, margin, false);
  }

  // Projects eight world-space corners per item and keeps the extreme x and y. A box lies within
  // the hull of its corners, so while they are all in front of the camera everything inside it
  // lands within that range. The world matrices must be current.
  std::array<int, 4> boundsRectangle(const std::vector<RenderItem>& items, const Matrix4& viewProjection, int margin,
                                     bool litOnly) const {
    float left = 1, right = -1, bottom = 1, top = -1;
    bool any = false;
    for (const RenderItem& item : items) {
      // With litOnly, items of other materials than pbr do not count. An item without a sphere or
      // with an empty one adds nothing; collectItems has computed missing spheres before this is
      // called.
      if ((litOnly && item.material->kind() != MaterialKind::pbr) || !item.geometry->boundingSphere ||
          item.geometry->boundingSphere->isEmpty()) {
        continue;
      }
      // The corners of the geometry's own box, where it has one: a long link's box is much
      // smaller on the screen than the cube around its sphere.
      MeshGeometry& geometry = *item.geometry;
      // The box is stored in the geometry, so later frames find it there.
      if (!geometry.boundingBox) geometry.computeBoundingBox();
      const Matrix4& world = item.node->matrixWorld;
      std::array<Vector3, 8> corners;
      if (geometry.boundingBox && !geometry.boundingBox->isEmpty()) {
        corners = geometry.boundingBox->corners();
        for (Vector3& corner : corners) corner = corner.applyMatrix4(world);
      } else {
        const Sphere& sphere = *geometry.boundingSphere;
        // The largest axis scale is used so that an unevenly scaled sphere still fits: radius 2
        // under scale (1, 3, 2) gives 6.
        const float radius = sphere.radius * world.maxScaleOnAxis();
        const Vector3 centre = sphere.center.applyMatrix4(world);
        // The three low bits of the counter choose the signs: corner 5, binary 101, lies at +x,
        // −y, +z.
        for (int corner = 0; corner < 8; ++corner) {
          corners[corner] = {centre.x + (corner & 1 ? radius : -radius), centre.y + (corner & 2 ? radius : -radius),
                             centre.z + (corner & 4 ? radius : -radius)};
        }
      }
      for (const Vector3& corner : corners) {
        const Vector4 clip = Vector4(corner.x, corner.y, corner.z, 1).applyMatrix4(viewProjection);
        // At or behind the camera plane the division below would blow up or mirror the point, so
        // no useful rectangle can be had from it.
        if (clip.w <= 1e-6f) return viewport;
        const float x = clip.x / clip.w, y = clip.y / clip.w;
        // The first corner replaces the starting values instead of being compared with them.
        // Otherwise an object spanning 1.5 to 2 would get a left edge of 1.
        left = any ? std::min(left, x) : x;
        right = any ? std::max(right, x) : x;
        bottom = any ? std::min(bottom, y) : y;
        top = any ? std::max(top, y) : y;
        any = true;
      }
    }
    if (!any) return {0, 0, 0, 0};
    // Maps −1 to 1 onto the viewport after clamping. With origin 0 and extent 800, 0 gives 400, −1
    // gives 0, and 3 is clamped to 1 and gives 800.
    const auto pixel = [](float ndc, int origin, int extent) {
      return origin + double(std::clamp(ndc, -1.0f, 1.0f) * 0.5f + 0.5f) * extent;
    };
    // Rounds outwards, adds the margin, then cuts to the viewport. With a margin of 2, a left edge
    // at 120.4 becomes 118 and a right edge at 300.2 becomes 303.
    const int x0 = std::max(viewport[0], int(std::floor(pixel(left, viewport[0], viewport[2]))) - margin);
    const int y0 = std::max(viewport[1], int(std::floor(pixel(bottom, viewport[1], viewport[3]))) - margin);
    const int x1 = std::min(viewport[0] + viewport[2], int(std::ceil(pixel(right, viewport[0], viewport[2]))) + margin);
    const int y1 = std::min(viewport[1] + viewport[3], int(std::ceil(pixel(top, viewport[1], viewport[3]))) + margin);
    // Catches a viewport without area. An object wholly beyond the right border is clamped onto it
    // and still gives a strip as wide as the margin.
    if (x1 <= x0 || y1 <= y0) return {0, 0, 0, 0};
    return {x0, y0, x1 - x0, y1 - y0};
  }

  // Returns the GPU copy of a geometry and uploads only when its signature has changed. The
  // signature covers all four attributes and the index together, so a change in one of them sets
  // up the whole vertex array again.
  GeometryGpu& geometryGpu(MeshGeometry& geometry) {
    auto it = geometries.find(geometry.id());
    // Covers a geometry disposed after the frame's sweep. The old vertex array is deleted before a
    // new entry takes the id.
    if (it != geometries.end() && it->second.stale()) {
      freeGeometry(it->second);
      geometries.erase(it);
      it = geometries.end();
    }
    if (it == geometries.end()) {
      GeometryGpu fresh;
      fresh.track(geometry);
      fresh.vao = gl.createVertexArray();
      it = geometries.emplace(geometry.id(), fresh).first;
    }
    GeometryGpu& g = it->second;
    const BufferAttribute* attributes[4];
    std::vector<std::pair<const void*, std::uint32_t>> signature;
    for (int location = 0; location < 4; ++location) {
      const BufferAttribute* a = attributes[location] = geometry.attribute(kAttributeNames[location]);
      // The item size is folded into the version, so reading the same array with another layout
      // also counts as a change: version 3 with size 3 gives 3 + 3 × 65536 = 196611. A missing
      // attribute gives a null address and 0.
      signature.emplace_back(a ? a->array.get() : nullptr, a ? a->version + std::uint32_t(a->itemSize) * 65536u : 0);
    }
    const auto& index = geometry.index();
    signature.emplace_back(index.get(), geometry.version());
    if (signature == g.signature) return g;

    gl.bindVertexArray(g.vao);
    for (int location = 0; location < 4; ++location) {
      const BufferAttribute* a = attributes[location];
      // GL takes one to four components per attribute. With the array disabled the shader reads a
      // constant value, not a buffer left from an earlier setup.
      if (!a || a->itemSize < 1 || a->itemSize > 4) {
        gl.disableVertexAttribArray(location);
        continue;
      }
      if (!g.hasBuffer[location]) {
        g.buffers[location] = gl.createBuffer();
        g.hasBuffer[location] = true;
      }
      gl.bindBuffer(gl::ARRAY_BUFFER, g.buffers[location]);
      // Values released after an earlier upload are in the buffer already.
      if (!a->array->disposed()) gl.bufferData(gl::ARRAY_BUFFER, *a->array, gl::STATIC_DRAW);
      // This call records the buffer bound to ARRAY_BUFFER at the moment, so the bind above has to
      // come first.
      gl.vertexAttribPointer(location, a->itemSize, gl::FLOAT, false, 0, 0);
      gl.enableVertexAttribArray(location);
      // GL has its own copy now.
      if (a->releaseAfterUpload) a->array->dispose();
    }
    if (index) {
      if (!g.hasIndex) {
        g.index = gl.createBuffer();
        g.hasIndex = true;
      }
      // The index buffer binding is stored in the vertex array, so it must be made while g.vao is
      // bound.
      gl.bindBuffer(gl::ELEMENT_ARRAY_BUFFER, g.index);
      gl.bufferData(gl::ELEMENT_ARRAY_BUFFER, *index, gl::STATIC_DRAW);
    }
    // Unbound so that a later index buffer binding cannot change this vertex array.
    gl.bindVertexArray(std::nullopt);
    gl.bindBuffer(gl::ARRAY_BUFFER, std::nullopt);
    g.hasColor = attributes[3] != nullptr;
    // A normal attribute of another size counts as none, which keeps prepareDraw from choosing
    // per-vertex lighting for it.
    g.hasNormal = attributes[1] != nullptr && attributes[1]->itemSize == 3;
    // Stored last: if an upload throws, the old signature remains and the next call sets
    // everything up again.
    g.signature = std::move(signature);
    return g;
  }

  // The GL texture to sample for `texture`, uploading data when new or changed; none when it
  // cannot be sampled (an empty data texture).
  std::optional<Sampler> sampler(Texture& texture) {
    // A target's texture is not uploaded; it is the colour attachment, found by texture id because
    // the map is keyed by the target's own id. A target that has not been rendered to or read yet
    // has no entry and gives none.
    if (texture.kind() == TextureKind::target2D || texture.kind() == TextureKind::targetCube) {
      for (auto& [id, t] : targets) {
        if (t.textureId == texture.id() && !t.stale()) return Sampler{t.colour, t.cube, 0, std::nullopt};
      }
      return std::nullopt;
    }
    auto it = textures.find(texture.id());
    if (it != textures.end() && it->second.stale()) {
      gl.deleteTexture(it->second.texture);
      textures.erase(it);
      it = textures.end();
    }
    // Nothing has changed since the last upload, so the stored values are handed out without
    // touching GL.
    if (it != textures.end() && it->second.version == texture.version()) {
      return Sampler{it->second.texture, it->second.cube, it->second.maxLod, it->second.uniformRgb};
    }
    if (it == textures.end()) {
      TextureGpu fresh;
      fresh.track(texture);
      fresh.texture = gl.createTexture();
      fresh.version = texture.version() + 1;  // forces the upload below
      it = textures.emplace(texture.id(), fresh).first;
    }
    TextureGpu& t = it->second;
    if (texture.kind() == TextureKind::data2D) {
      auto& data = static_cast<DataTexture&>(texture);
      // GL would read width × height × 4 bytes, so a shorter buffer is refused: a 64 × 64 map
      // needs 16384 bytes.
      if (!data.data || data.width <= 0 || data.height <= 0 ||
          data.data->lengthInBytes() < std::size_t(data.width) * data.height * 4) {
        return std::nullopt;
      }
      gl.bindTexture(gl::TEXTURE_2D, t.texture);
      // Rows are tightly packed; an alignment left by another upload must not apply here.
      gl.pixelStorei(gl::UNPACK_ALIGNMENT, 1);
      // With the sRGB format GL decodes the texels to linear values as it samples them.
      gl.texImage2D(gl::TEXTURE_2D, 0, GLint(texture.srgb ? gl::SRGB8_ALPHA8 : gl::RGBA8), data.width, data.height, 0,
                    gl::RGBA, gl::UNSIGNED_BYTE, data.data.get());
      gl.texParameteri(gl::TEXTURE_2D, gl::TEXTURE_WRAP_S, glWrap(texture.wrapS));
      gl.texParameteri(gl::TEXTURE_2D, gl::TEXTURE_WRAP_T, glWrap(texture.wrapT));
      gl.texParameteri(gl::TEXTURE_2D, gl::TEXTURE_MIN_FILTER, glFilter(texture.minFilter));
      // Magnification has no mipmap filters, so whatever is not nearest becomes linear.
      gl.texParameteri(gl::TEXTURE_2D, gl::TEXTURE_MAG_FILTER, glFilter(texture.magFilter == TextureFilter::nearest
                                                                              ? TextureFilter::nearest
                                                                              : TextureFilter::linear));
      // Comes after the upload because the smaller levels are built from level 0. Without them a
      // mipmap filter leaves the texture incomplete, and it samples as black.
      if (texture.minFilter == TextureFilter::linearMipmapLinear) gl.generateMipmap(gl::TEXTURE_2D);
      t.cube = false;
      t.uniformRgb = uniformTexelRgb(data);
    } else {
      auto& cube = static_cast<CubeTexture&>(texture);
      gl.bindTexture(gl::TEXTURE_CUBE_MAP, t.texture);
      gl.pixelStorei(gl::UNPACK_ALIGNMENT, 1);
      // Counts the levels that have all six faces. The first gap ends the loop, because GL needs
      // an unbroken chain: with sizes 8, 4 and 2, where the last lacks a face, two levels are
      // uploaded and maxLod becomes 1.
      int levels = 0;
      for (int level = 0; level < cube.levels && cube.levelSize(level) >= 1; ++level) {
        const int size = cube.levelSize(level);
        bool complete = true;
        for (int face = 0; face < 6; ++face) {
          // Faces are stored level by level: face 3 of level 2 is element 2 × 6 + 3 = 15.
          const auto& pixels = cube.faces[std::size_t(level) * 6 + face];
          complete = complete && pixels && pixels->length() >= std::size_t(size) * size * 4;
        }
        if (!complete) break;
        for (int face = 0; face < 6; ++face) {
          gl.texImage2D(gl::TEXTURE_CUBE_MAP_POSITIVE_X + face, level, GLint(gl::RGBA16F), size, size, 0, gl::RGBA,
                        gl::FLOAT, cube.faces[std::size_t(level) * 6 + face].get());
        }
        ++levels;
      }
      if (levels == 0) return std::nullopt;
      gl.texParameteri(gl::TEXTURE_CUBE_MAP, gl::TEXTURE_BASE_LEVEL, 0);
      // Tells GL where the chain ends. Otherwise a chain that stops before 1 × 1 would count as
      // incomplete under a mipmap filter.
      gl.texParameteri(gl::TEXTURE_CUBE_MAP, gl::TEXTURE_MAX_LEVEL, levels - 1);
      gl.texParameteri(gl::TEXTURE_CUBE_MAP, gl::TEXTURE_MIN_FILTER,
                       GLint(levels > 1 ? gl::LINEAR_MIPMAP_LINEAR : gl::LINEAR));
      gl.texParameteri(gl::TEXTURE_CUBE_MAP, gl::TEXTURE_MAG_FILTER, GLint(gl::LINEAR));
      for (auto wrap : {gl::TEXTURE_WRAP_S, gl::TEXTURE_WRAP_T, gl::TEXTURE_WRAP_R}) {
        gl.texParameteri(gl::TEXTURE_CUBE_MAP, wrap, GLint(gl::CLAMP_TO_EDGE));
      }
      t.cube = true;
      t.maxLod = float(levels - 1);
    }
    // Set only after an upload. The early returns above leave the versions different, so later
    // calls look at the data again and pick it up once it is complete.
    t.version = texture.version();
    return Sampler{t.texture, t.cube, t.maxLod, t.uniformRgb};
  }

  bool softwareRasteriser() {
    // The driver is asked once and the answer kept, so keepFreedMemory runs at most once per
    // renderer.
    if (!software) {
      const auto* name = reinterpret_cast<const char*>(gl.gl().glGetString(gl::RENDERER));
      // A null name becomes an empty string, which matches none of the names below, so the driver
      // counts as hardware.
      const QString renderer = QString::fromLatin1(name ? name : "").toLower();
      software = renderer.contains(QLatin1String("llvmpipe")) || renderer.contains(QLatin1String("softpipe")) ||
                 renderer.contains(QLatin1String("swiftshader")) || renderer.contains(QLatin1String("software rasterizer"));
      // Its frames' working memory comes and goes with every frame (rasteriser_memory.h).
      if (*software) keepFreedMemory();
    }
    return *software;
  }

  bool economical() {
    // A path fixed in the options decides without asking GL; the driver's name matters only for
    // automatic. With a fixed path this call therefore does not reach keepFreedMemory either.
    return options.path == RenderPath::economical || (options.path == RenderPath::automatic && softwareRasteriser());
  }

  bool supportsHalfFloat() {
    if (!halfFloat) {
      // Either extension will do, since the targets need half-float storage and no more.
      const QStringList extensions = gl.getExtension(QStringLiteral("EXT_color_buffer_float"));
      halfFloat = extensions.contains(QStringLiteral("GL_EXT_color_buffer_float")) ||
                  extensions.contains(QStringLiteral("GL_EXT_color_buffer_half_float"));
    }
    return *halfFloat;
  }

  // Finds or builds the storage of a render target. Size and format are not compared with an
  // existing entry, so a change to them must come with a new resource version. The framebuffer is
  // created without attachments: the callers attach the colour texture, or the cube face they
  // want, each time they use it.
  TargetGpu& targetGpu(GpuResource& resource, const std::shared_ptr<Texture>& texture, int w, int h, bool cube,
                       TextureFormat format) {
    auto it = targets.find(resource.id());
    if (it != targets.end() && (it->second.stale() || it->second.version != resource.version())) {
      freeTarget(it->second);
      targets.erase(it);
      it = targets.end();
    }
    if (it != targets.end()) return it->second;
    TargetGpu t;
    t.track(resource);
    t.version = resource.version();
    t.width = w;
    t.height = h;
    t.cube = cube;
    t.halfFloat = format == TextureFormat::rgba16f && supportsHalfFloat();
    t.textureId = texture ? texture->id() : 0;
    const GLint internal = GLint(t.halfFloat ? gl::RGBA16F : gl::RGBA8);
    const std::uint32_t type = t.halfFloat ? gl::FLOAT : gl::UNSIGNED_BYTE;
    const std::uint32_t bindPoint = cube ? gl::TEXTURE_CUBE_MAP : gl::TEXTURE_2D;
    t.colour = gl.createTexture();
    gl.bindTexture(bindPoint, t.colour);
    if (cube) {
      for (int face = 0; face < 6; ++face) {
        // A null pointer allocates without uploading. All six faces need storage before the cube
        // can be sampled.
        gl.texImage2D(gl::TEXTURE_CUBE_MAP_POSITIVE_X + face, 0, internal, w, h, 0, gl::RGBA, type, nullptr);
      }
    } else {
      gl.texImage2D(gl::TEXTURE_2D, 0, internal, w, h, 0, gl::RGBA, type, nullptr);
    }
    gl.texParameteri(bindPoint, gl::TEXTURE_MIN_FILTER, GLint(gl::LINEAR));
    gl.texParameteri(bindPoint, gl::TEXTURE_MAG_FILTER, GLint(gl::LINEAR));
    gl.texParameteri(bindPoint, gl::TEXTURE_WRAP_S, GLint(gl::CLAMP_TO_EDGE));
    gl.texParameteri(bindPoint, gl::TEXTURE_WRAP_T, GLint(gl::CLAMP_TO_EDGE));
    t.depth = gl.createRenderbuffer();
    gl.bindRenderbuffer(gl::RENDERBUFFER, t.depth);
    // One depth buffer serves all six faces of a cube, because they are rendered one at a time and
    // share one size.
    gl.renderbufferStorage(gl::RENDERBUFFER, gl::DEPTH24_STENCIL8, w, h);
    gl.bindRenderbuffer(gl::RENDERBUFFER, std::nullopt);
    t.framebuffer = gl.createFramebuffer();
    return targets.emplace(resource.id(), t).first->second;
  }

  // Keeps a multisampled buffer of the output's drawing size and rebuilds it when that size
  // changes. It leaves the new framebuffer bound, but returns early without binding when nothing
  // changed, so the caller has to bind it either way.
  void ensureMsaa() {
    // At least one pixel each way, since a framebuffer with an attachment of no size is
    // incomplete.
    const int w = std::max(1, drawingWidth()), h = std::max(1, drawingHeight());
    if (hasMsaa && msaaWidth == w && msaaHeight == h) return;
    freeMsaa();
    // Four samples where the driver allows it: a limit of 8 gives 4, a limit of 2 gives 2, and a
    // reported 0 gives 1.
    const int samples = std::min(4, std::max(1, integer(gl::MAX_SAMPLES)));
    msaaColour = gl.createRenderbuffer();
    gl.bindRenderbuffer(gl::RENDERBUFFER, msaaColour);
    gl.renderbufferStorageMultisample(gl::RENDERBUFFER, samples, gl::RGBA8, w, h);
    msaaDepth = gl.createRenderbuffer();
    gl.bindRenderbuffer(gl::RENDERBUFFER, msaaDepth);
    // Colour and depth must have the same sample count, or the framebuffer is incomplete.
    gl.renderbufferStorageMultisample(gl::RENDERBUFFER, samples, gl::DEPTH24_STENCIL8, w, h);
    gl.bindRenderbuffer(gl::RENDERBUFFER, std::nullopt);
    msaaFramebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl::FRAMEBUFFER, msaaFramebuffer);
    gl.framebufferRenderbuffer(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::RENDERBUFFER, msaaColour);
    gl.framebufferRenderbuffer(gl::FRAMEBUFFER, gl::DEPTH_STENCIL_ATTACHMENT, gl::RENDERBUFFER, msaaDepth);
    msaaWidth = w;
    msaaHeight = h;
    hasMsaa = true;
  }

  // Builds a program on the first use of a variant and keeps it. When compiling or linking throws,
  // the GL objects are deleted, nothing is stored and the exception goes on to the caller, so the
  // next request for that variant starts from the beginning.
  ProgramGpu& programFor(const ShaderVariant& variant) {
    auto it = programs.find(variant);
    if (it != programs.end()) return it->second;
    auto vertex = gl.createShader(gl::VERTEX_SHADER);
    auto fragment = gl.createShader(gl::FRAGMENT_SHADER);
    ProgramGpu p;
    try {
      gl.shaderSource(vertex, sceneVertexShader(variant));
      gl.compileShader(vertex);
      gl.shaderSource(fragment, sceneFragmentShader(variant));
      gl.compileShader(fragment);
      p.program = gl.createProgram();
      gl.attachShader(p.program, vertex);
      gl.attachShader(p.program, fragment);
      gl.linkProgram(p.program);
    } catch (...) {
      gl.deleteShader(vertex);
      gl.deleteShader(fragment);
      // An id of 0 means the failure came before createProgram.
      if (p.program.id != 0) gl.deleteProgram(p.program);
      throw;
    }
    // GL keeps attached shaders until the program itself goes, so they can be given up here.
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    auto at = [&](const char* name) { return gl.getUniformLocation(p.program, QLatin1String(name)); };
    p.modelMatrix = at("modelMatrix");
    p.viewMatrix = at("viewMatrix");
    p.projectionMatrix = at("projectionMatrix");
    p.normalMatrix = at("normalMatrix");
    p.diffuse = at("diffuse");
    p.opacity = at("opacity");
    p.opaqueOutput = at("opaqueOutput");
    p.toneMappingExposure = at("toneMappingExposure");
    p.map = at("map");
    p.cameraPosition = at("cameraPosition");
    p.roughness = at("roughness");
    p.metalness = at("metalness");
    p.emissive = at("emissive");
    p.ambientLightColor = at("ambientLightColor");
    p.directionalLightCount = at("directionalLightCount");
    // The location of element 0 stands for the array: uniform3fv fills the following elements from
    // there.
    p.directionalLightDirection = at("directionalLightDirection[0]");
    p.directionalLightColor = at("directionalLightColor[0]");
    p.hemisphereLightCount = at("hemisphereLightCount");
    p.hemisphereLightDirection = at("hemisphereLightDirection[0]");
    p.hemisphereLightSky = at("hemisphereLightSky[0]");
    p.hemisphereLightGround = at("hemisphereLightGround[0]");
    p.envMap = at("envMap");
    p.envMapIntensity = at("envMapIntensity");
    p.envMapMaxLod = at("envMapMaxLod");
    p.pointSize = at("pointSize");
    p.pointScale = at("pointScale");
    p.mapRgb = at("mapRgb");
    return programs.emplace(variant, p).first->second;
  }

  // ---- a frame ------------------------------------------------------------------------------

  Lights collectLights(Scene& scene) {
    Lights lights;
    // A light below an invisible node gives no light. Positions are taken from matrixWorld, so the
    // matrices must have been updated before this runs.
    scene.traverseVisible([&](SceneNode& node) {
      if (node.kind() != NodeKind::light) return;
      auto& light = static_cast<Light&>(node);
      const Color c = light.color * light.intensity;
      switch (light.lightKind()) {
        case LightKind::ambient:
          // Ambient lights are summed into one colour, so their number has no limit.
          lights.ambient = {lights.ambient.r + c.r, lights.ambient.g + c.g, lights.ambient.b + c.b};
          break;
        case LightKind::hemisphere:
          // Lights beyond the limit are ignored; the first ones in traversal order win.
          if (lights.hemisphereCount < kMaxHemisphereLights) {
            auto& hemi = static_cast<HemisphereLight&>(light);
            // The direction is that from the world origin to the light: a light at (0, 5, 0) gives
            // (0, 1, 0).
            push(lights.hemisphereDirections, Vector3::fromMatrixPosition(hemi.matrixWorld).normalized());
            push(lights.hemisphereSkies, c);
            push(lights.hemisphereGrounds, hemi.groundColor * hemi.intensity);
            ++lights.hemisphereCount;
          }
          break;
        case LightKind::directional:
          if (lights.directionalCount < kMaxDirectionalLights) {
            auto& directional = static_cast<DirectionalLight&>(light);
            const Vector3 from = Vector3::fromMatrixPosition(directional.matrixWorld);
            // Points from the target towards the light: a light at (0, 10, 0) aimed at the origin
            // gives (0, 1, 0). The target is taken as a world point, without the transform of the
            // light's parent.
            push(lights.directionalDirections, (from - directional.target).normalized());
            push(lights.directionalColours, c);
            ++lights.directionalCount;
          }
          break;
      }
    });
    return lights;
  }

  // Fills both lists in traversal order, then sorts them. Opaque items go front to back, so that
  // the depth test can drop hidden fragments early; transparent ones go back to front, as blending
  // requires. In both, renderOrder comes before depth.
  void collectItems(Scene& scene, const Matrix4& viewProjection, std::vector<RenderItem>& opaque,
                    std::vector<RenderItem>& transparent) {
    int order = 0;
    auto add = [&](SceneNode& node, MeshGeometry* geometry, Material* material, int start, int count, float z) {
      // A count of zero also stands for a geometry group that starts past the end of the geometry.
      if (!material || !material->visible || count <= 0) return;
      RenderItem item{&node, geometry, material, start, count, z, order++};
      (material->transparent ? transparent : opaque).push_back(item);
    };
    scene.traverseVisible([&](SceneNode& node) {
      MeshGeometry* geometry = nullptr;
      Material* material = nullptr;
      if (node.kind() == NodeKind::mesh) {
        auto& mesh = static_cast<Mesh&>(node);
        geometry = mesh.geometry.get();
        material = mesh.material.get();
      } else if (node.kind() == NodeKind::line) {
        auto& line = static_cast<Line&>(node);
        geometry = line.geometry.get();
        material = line.material.get();
      } else if (node.kind() == NodeKind::points) {
        auto& points = static_cast<Points&>(node);
        geometry = points.geometry.get();
        material = points.material.get();
      }
      if (!geometry || !material || !geometry->attribute(QStringLiteral("position"))) return;
      // Stored in the geometry for later frames. The rectangle calculations rely on it having been
      // filled in here.
      if (!geometry->boundingSphere) geometry->computeBoundingSphere();
      // An empty sphere has no meaningful centre, so the node's own origin is used for sorting.
      const Vector3 centre = geometry->boundingSphere->isEmpty() ? Vector3{} : geometry->boundingSphere->center;
      const float z = centre.applyMatrix4(node.matrixWorld).applyMatrix4(viewProjection).z;
      const int total = geometry->drawCount();
      if (material->kind() == MaterialKind::group) {
        auto& group = static_cast<MaterialGroup&>(*material);
        // An invisible group hides all its members; otherwise add() tests each member's own flag.
        if (!group.visible) return;
        for (const GeometryGroup& g : geometry->groups) {
          // A geometry group whose index has no member in the material group is skipped.
          if (g.materialIndex < 0 || g.materialIndex >= int(group.members.size())) continue;
          // Cuts the range to what exists. With 300 indices, a group starting at 250 with a count
          // of 100 draws 50; one starting at 400 is moved to 300, gets a count of 0 and is dropped
          // by add().
          const int start = std::clamp(g.start, 0, total);
          add(node, geometry, group.members[g.materialIndex].get(), start, std::min(g.count, total - start), z);
        }
        return;
      }
      add(node, geometry, material, 0, total, z);
    });
    // Stable, so items of equal depth keep their traversal order and do not change places from
    // frame to frame.
    std::stable_sort(opaque.begin(), opaque.end(), [](const RenderItem& a, const RenderItem& b) {
      if (a.node->renderOrder != b.node->renderOrder) return a.node->renderOrder < b.node->renderOrder;
      return a.z < b.z;
    });
    std::stable_sort(transparent.begin(), transparent.end(), [](const RenderItem& a, const RenderItem& b) {
      if (a.node->renderOrder != b.node->renderOrder) return a.node->renderOrder < b.node->renderOrder;
      // The larger depth goes first, so nearer surfaces blend over farther ones.
      return a.z > b.z;
    });
  }

  // What a draw of an item needs on the GPU: its buffers, its textures and its program.
  struct PreparedDraw {
    // Points into the caches, as does the program below: valid until the entry is swept or
    // released, so for the current frame at most.
    GeometryGpu* geometry = nullptr;
    ProgramGpu* program = nullptr;
    ShaderVariant variant;
    std::optional<Sampler> mapGpu, envGpu;
    Color colour{1, 1, 1};
    float envIntensity = 1;
    const PointsMaterial* pointsMaterial = nullptr;
  };

  // Uploads what the item's draw needs and builds its program (none for a nested group).
  std::optional<PreparedDraw> prepareDraw(const RenderItem& item, Scene& scene, const Lights& lights, bool toOutput,
                                          ToneMapping toneMapping) {
    Material& material = *item.material;
    if (material.kind() == MaterialKind::group) return std::nullopt;  // nested groups are not drawn
    // Comes first because hasColor and hasNormal take part in choosing the shader below.
    GeometryGpu& geometry = geometryGpu(*item.geometry);

    ShaderVariant variant;
    Texture* map = nullptr;
    Texture* env = nullptr;
    Color colour{1, 1, 1};
    float envIntensity = 1;
    if (material.kind() == MaterialKind::pbr) {
      auto& pbr = static_cast<PbrMaterial&>(material);
      variant.model = ShaderVariant::Model::pbr;
      colour = pbr.color;
      map = pbr.map.get();
      // A material's own environment map replaces the scene's, and the scene's intensity applies
      // only to the scene's map. With envMapIntensity 0.5 and environmentIntensity 2, the scene's
      // map is used at 1 and an own map at 0.5.
      env = pbr.envMap ? pbr.envMap.get() : scene.environment.get();
      envIntensity = pbr.envMap ? pbr.envMapIntensity : pbr.envMapIntensity * scene.environmentIntensity;
    } else if (material.kind() == MaterialKind::unlit) {
      auto& unlit = static_cast<UnlitMaterial&>(material);
      colour = unlit.color;
      map = unlit.map.get();
    } else if (material.kind() == MaterialKind::line) {
      colour = static_cast<LineMaterial&>(material).color;
    } else if (material.kind() == MaterialKind::points) {
      colour = static_cast<PointsMaterial&>(material).color;
    }
    const bool points = item.node->kind() == NodeKind::points;
    const auto* pointsMaterial =
        points && material.kind() == MaterialKind::points ? static_cast<const PointsMaterial*>(&material) : nullptr;
    std::optional<Sampler> mapGpu = map ? sampler(*map) : std::nullopt;
    // The map is bound as a 2D texture in draw(), so a cube is left out here. The environment map
    // likewise has to be a cube.
    if (mapGpu && mapGpu->cube) mapGpu.reset();
    std::optional<Sampler> envGpu = env && env->isCube() ? sampler(*env) : std::nullopt;
    const bool hasEnv = envGpu.has_value();
    variant.map = mapGpu.has_value();
    variant.vertexColors = material.vertexColors && geometry.hasColor;
    variant.envMap = hasEnv;
    // Tone mapping happens on the way to the output only. Render targets keep untouched values,
    // and a material can opt out.
    variant.toneMapping = toOutput && material.toneMapped ? int(toneMapping) : 0;
    if (economical()) {
      variant.economical = true;
      // The light counts are part of the economical variant, so adding or hiding a light there can
      // mean compiling a new program.
      variant.directionalLights = lights.directionalCount;
      variant.hemisphereLights = lights.hemisphereCount;
      variant.vertexLighting = variant.model == ShaderVariant::Model::pbr && geometry.hasNormal &&
                               material.side == Side::front && item.node->kind() == NodeKind::mesh;
      if (variant.vertexLighting && hasEnv && envGpu->maxLod > 0) {
        // The level the fragments would read. From three quarters of the map on it is blurred
        // enough to be read per vertex whatever the surface; from the middle on when the surface
        // reflects little head-on (a dielectric's tenth at most), where the read's error is as small.
        const auto& pbr = static_cast<const PbrMaterial&>(material);
        const float rough = std::clamp(pbr.roughness, 0.04f, 1.0f);
        // Rounds to a whole level and scales back to 0 to 1. With a maxLod of 5, roughness 0.6
        // gives level 3, so 0.6: a dielectric has an f0 of 0.04 and is read per vertex, while a
        // white metal has an f0 of 1 and is not. Roughness 0.8 gives 0.8 and is read per vertex
        // for both.
        const float level = std::floor(rough * envGpu->maxLod + 0.5f) / envGpu->maxLod;
        const float m = std::clamp(pbr.metalness, 0.0f, 1.0f);
        const float f0 = 0.04f * (1 - m) + std::max({pbr.color.r, pbr.color.g, pbr.color.b}) * m;
        variant.vertexReflection = level >= 0.75f || (level >= 0.5f && f0 <= 0.1f);
      }
    }
    // A map of one colour on an unlit material: the fragments read its alpha alone.
    variant.mapUniformRgb = variant.economical && variant.model == ShaderVariant::Model::unlit && variant.map &&
                            !variant.vertexColors && mapGpu->uniformRgb.has_value();
    // Colours are encoded for the output and stay linear in a render target, where a later pass
    // may sample them.
    variant.srgbOutput = toOutput;
    variant.points = points;
    variant.sizeAttenuation = pointsMaterial && pointsMaterial->sizeAttenuation;
    // The variant must be complete by now, since it is the key under which the program is cached.
    ProgramGpu& program = programFor(variant);
    return PreparedDraw{&geometry, &program, variant, mapGpu, envGpu, colour, envIntensity, pointsMaterial};
  }

  void draw(const RenderItem& item, Scene& scene, PerspectiveCamera& camera, const Lights& lights, bool toOutput,
            ToneMapping toneMapping, float exposure) {
    // Runs again even after prepare(), which costs little when the caches are filled. It also
    // notices data that changed in between.
    const std::optional<PreparedDraw> prepared = prepareDraw(item, scene, lights, toOutput, toneMapping);
    if (!prepared) return;
    Material& material = *item.material;
    GeometryGpu& geometry = *prepared->geometry;
    ProgramGpu& p = *prepared->program;
    const ShaderVariant& variant = prepared->variant;
    const std::optional<Sampler>& mapGpu = prepared->mapGpu;
    const std::optional<Sampler>& envGpu = prepared->envGpu;
    const bool hasEnv = envGpu.has_value();
    const Color colour = prepared->colour;
    const float envIntensity = prepared->envIntensity;
    const bool points = item.node->kind() == NodeKind::points;
    const PointsMaterial* pointsMaterial = prepared->pointsMaterial;
    gl.useProgram(p.program);

    gl.uniformMatrix4fv(p.modelMatrix, false, matrixValues(item.node->matrixWorld));
    gl.uniformMatrix4fv(p.viewMatrix, false, matrixValues(camera.matrixWorldInverse()));
    gl.uniformMatrix4fv(p.projectionMatrix, false, matrixValues(camera.projectionMatrix()));
    const auto normal = item.node->matrixWorld.normalMatrix();
    const std::vector<double> normalValues(normal.begin(), normal.end());
    gl.uniformMatrix3fv(p.normalMatrix, false, normalValues);
    gl.uniform3f(p.diffuse, colour.r, colour.g, colour.b);
    // Opacity counts only for a transparent material. For others it is forced to 1 and
    // opaqueOutput is set, so an opacity of 0.5 has no effect until `transparent` is on.
    gl.uniform1f(p.opacity, material.transparent ? material.opacity : 1.0);
    gl.uniform1i(p.opaqueOutput, material.transparent ? 0 : 1);
    gl.uniform1f(p.toneMappingExposure, exposure);
    if (points) {
      // Pixels of the drawing buffer per scene unit at distance 1 (vertical), for attenuation.
      const float heightPixels = float(viewport[3] > 0 ? viewport[3] : drawingHeight());
      gl.uniform1f(p.pointSize, pointsMaterial ? pointsMaterial->size : 1.0f);
      // Element 5 of the projection is its vertical scale, which is 1 for a 90° view: with 800
      // pixels of height a point of size 1 then covers 400 pixels at distance 1. Without
      // attenuation the size is in logical pixels, and the ratio turns them into drawing pixels.
      gl.uniform1f(p.pointScale, variant.sizeAttenuation ? camera.projectionMatrix().e[5] * heightPixels / 2
                                                         : float(ratio));
    }
    if (mapGpu) {
      gl.activeTexture(gl::TEXTURE0 + kMapUnit);
      gl.bindTexture(gl::TEXTURE_2D, mapGpu->texture);
      gl.uniform1i(p.map, kMapUnit);
      if (variant.mapUniformRgb) gl.uniform3f(p.mapRgb, mapGpu->uniformRgb->r, mapGpu->uniformRgb->g, mapGpu->uniformRgb->b);
    }
    if (variant.model == ShaderVariant::Model::pbr) {
      auto& pbr = static_cast<PbrMaterial&>(material);
      const Vector3 eye = Vector3::fromMatrixPosition(camera.matrixWorld);
      gl.uniform3f(p.cameraPosition, eye.x, eye.y, eye.z);
      gl.uniform1f(p.roughness, pbr.roughness);
      gl.uniform1f(p.metalness, pbr.metalness);
      // Multiplied here, so the shader receives one finished colour.
      const Color e = pbr.emissive * pbr.emissiveIntensity;
      gl.uniform3f(p.emissive, e.r, e.g, e.b);
      gl.uniform3f(p.ambientLightColor, lights.ambient.r, lights.ambient.g, lights.ambient.b);
      gl.uniform1i(p.directionalLightCount, lights.directionalCount);
      // With no lights the lists are empty and are not sent; the count of 0 has been set already.
      if (lights.directionalCount > 0) {
        gl.uniform3fv(p.directionalLightDirection, lights.directionalDirections);
        gl.uniform3fv(p.directionalLightColor, lights.directionalColours);
      }
      gl.uniform1i(p.hemisphereLightCount, lights.hemisphereCount);
      if (lights.hemisphereCount > 0) {
        gl.uniform3fv(p.hemisphereLightDirection, lights.hemisphereDirections);
        gl.uniform3fv(p.hemisphereLightSky, lights.hemisphereSkies);
        gl.uniform3fv(p.hemisphereLightGround, lights.hemisphereGrounds);
      }
      if (hasEnv) {
        gl.activeTexture(gl::TEXTURE0 + kEnvMapUnit);
        gl.bindTexture(gl::TEXTURE_CUBE_MAP, envGpu->texture);
        gl.uniform1i(p.envMap, kEnvMapUnit);
        gl.uniform1f(p.envMapIntensity, envIntensity);
        gl.uniform1f(p.envMapMaxLod, envGpu->maxLod);
      }
    }

    if (material.depthTest) {
      gl.enable(gl::DEPTH_TEST);
      // LEQUAL lets a later item at exactly the same depth draw over an earlier one, so ties
      // follow the sort order.
      gl.depthFunc(gl::LEQUAL);
    } else {
      gl.disable(gl::DEPTH_TEST);
    }
    // This state outlives the draw, which is why render() switches depth writes on again before it
    // clears and after the last item.
    gl.depthMask(material.depthWrite);
    if (material.transparent) {
      gl.enable(gl::BLEND);
      gl.blendEquation(gl::FUNC_ADD);
      // Alpha uses its own factors, so that coverage adds up: a source alpha of 0.5 over 0.5 gives
      // 0.5 + 0.5 × 0.5 = 0.75. With the colour factors it would give 0.5.
      gl.blendFuncSeparate(gl::SRC_ALPHA, gl::ONE_MINUS_SRC_ALPHA, gl::ONE, gl::ONE_MINUS_SRC_ALPHA);
    } else {
      gl.disable(gl::BLEND);
    }
    // A mirroring transform turns the winding over.
    gl.frontFace(item.node->matrixWorld.determinant() < 0 ? 0x0900 /* CW */ : 0x0901 /* CCW */);

    gl.bindVertexArray(geometry.vao);
    const bool indexed = item.geometry->index() != nullptr;
    auto drawRange = [&](std::uint32_t mode) {
      if (indexed) {
        // drawElements takes a byte offset, and indices are 32 bits wide: index 30 starts at byte
        // 120.
        gl.drawElements(mode, item.count, gl::UNSIGNED_INT, std::int64_t(item.start) * 4);
      } else {
        gl.drawArrays(mode, item.start, item.count);
      }
      // Counted per GL call, so a mesh drawn in two passes counts twice.
      ++info.drawCalls;
    };
    if (points) {
      // Face culling may still be on from a mesh before; it is set anew for each item, as are
      // blending and the depth test.
      gl.disable(gl::CULL_FACE);
      drawRange(gl::POINTS);
    } else if (item.node->kind() == NodeKind::line) {
      gl.disable(gl::CULL_FACE);
      const float width = material.kind() == MaterialKind::line ? static_cast<LineMaterial&>(material).linewidth : 1;
      gl.lineWidth(std::clamp(double(width), 1.0, 2.0));
      const bool segments = static_cast<Line&>(*item.node).mode == Line::Mode::segments;
      drawRange(segments ? gl::LINES : gl::LINE_STRIP);
    } else if (material.side == Side::both && material.transparent) {
      // Back faces first, then front faces, so the near side blends over the far one.
      gl.enable(gl::CULL_FACE);
      gl.cullFace(gl::FRONT);
      drawRange(gl::TRIANGLES);
      gl.cullFace(gl::BACK);
      drawRange(gl::TRIANGLES);
      // Both passes are counted: 36 indices give 12 × 2 = 24.
      info.triangles += item.count / 3 * 2;
    } else {
      if (material.side == Side::both) {
        gl.disable(gl::CULL_FACE);
      } else {
        gl.enable(gl::CULL_FACE);
        // GL is told which faces to drop, hence the opposite of the side to show.
        gl.cullFace(material.side == Side::front ? gl::BACK : gl::FRONT);
      }
      drawRange(gl::TRIANGLES);
      info.triangles += item.count / 3;
    }
    gl.bindVertexArray(std::nullopt);
  }

  // Goes through the steps of render() up to the drawing, so that uploads and shader builds are
  // done before the first frame needs them. The current target and the tone mapping take part in
  // the shader choice, so set both as they will be for that frame; otherwise other programs are
  // built.
  void prepare(Scene& scene, PerspectiveCamera& camera, ToneMapping toneMapping) {
    sweep();
    scene.updateMatrixWorld();
    if (!camera.parent()) camera.updateMatrixWorld();
    const Lights lights = collectLights(scene);
    std::vector<RenderItem> opaque, transparent;
    collectItems(scene, camera.projectionMatrix() * camera.matrixWorldInverse(), opaque, transparent);
    const bool toOutput = !target2D && !targetCube;
    for (const auto* items : {&opaque, &transparent}) {
      // The result is dropped on purpose; what counts is that the caches are filled.
      for (const RenderItem& item : *items) prepareDraw(item, scene, lights, toOutput, toneMapping);
    }
    gl.bindVertexArray(std::nullopt);
    gl.activeTexture(gl::TEXTURE0);
  }

  void render(Scene& scene, PerspectiveCamera& camera, ToneMapping toneMapping, float exposure, bool autoClear) {
    sweep();
    info.drawCalls = 0;
    info.triangles = 0;
    // The output is whatever framebuffer the caller has bound, so its name is needed both to
    // restore the bindings and as the destination of the multisample copy.
    const GLint previousDraw = integer(gl::DRAW_FRAMEBUFFER_BINDING);
    const GLint previousRead = integer(gl::READ_FRAMEBUFFER_BINDING);

    scene.updateMatrixWorld();
    // A camera inside the scene was reached by the update above. One without a parent belongs to
    // no tree and has to be updated by itself, or its view matrix would be out of date.
    if (!camera.parent()) camera.updateMatrixWorld();

    const bool toOutput = !target2D && !targetCube;
    // Render targets are not multisampled, and the economical path smooths its edges after
    // read-back.
    const bool multisample = toOutput && options.antialias && !economical();
    int w = drawingWidth(), h = drawingHeight();
    if (target2D) {
      TargetGpu& t = targetGpu(*target2D, target2D->texture, target2D->width, target2D->height, false,
                               target2D->format);
      gl.bindFramebuffer(gl::FRAMEBUFFER, t.framebuffer);
      gl.framebufferTexture2D(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, t.colour, 0);
      gl.framebufferRenderbuffer(gl::FRAMEBUFFER, gl::DEPTH_STENCIL_ATTACHMENT, gl::RENDERBUFFER, t.depth);
      w = t.width;
      h = t.height;
      gl.viewport(0, 0, w, h);
    } else if (targetCube) {
      TargetGpu& t = targetGpu(*targetCube, targetCube->texture, targetCube->size, targetCube->size, true,
                               targetCube->format);
      gl.bindFramebuffer(gl::FRAMEBUFFER, t.framebuffer);
      // The wanted face is attached for this render, so one framebuffer serves all six.
      gl.framebufferTexture2D(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_CUBE_MAP_POSITIVE_X + cubeFace,
                              t.colour, 0);
      gl.framebufferRenderbuffer(gl::FRAMEBUFFER, gl::DEPTH_STENCIL_ATTACHMENT, gl::RENDERBUFFER, t.depth);
      w = h = t.width;
      gl.viewport(0, 0, w, h);
    } else {
      if (multisample) {
        ensureMsaa();
        gl.bindFramebuffer(gl::FRAMEBUFFER, msaaFramebuffer);
      } else {
        // Gives the memory back once the output is no longer multisampled.
        freeMsaa();
      }
      // The viewport set by the caller applies to the output; targets above are drawn over their
      // full size.
      gl.viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    }
    // A scissor left on by other code would cut both the clear and the draws.
    gl.disable(gl::SCISSOR_TEST);

    const Matrix4 viewProjection = camera.projectionMatrix() * camera.matrixWorldInverse();
    const Lights lights = collectLights(scene);
    std::vector<RenderItem> opaque, transparent;
    collectItems(scene, viewProjection, opaque, transparent);

    // Kept output: where this render can draw, grown so that the edge smoothing's reach around
    // the lit objects stays inside what the read-back copies again.
    const bool keptOutput = toOutput && !multisample && economical();
    const std::array<int, 4> whole{0, 0, w, h};
    // Unless the output is kept, the whole buffer counts as drawn.
    std::array<int, 4> drawn = whole;
    if (keptOutput) {
      const int margin = kEdgeSmoothingReach + 3;
      drawn = unite(drawnRectangle(opaque, viewProjection, margin), drawnRectangle(transparent, viewProjection, margin));
    }

    if (autoClear) {
      const Color c = scene.background.value_or(clear);
      // A scene background is opaque whatever clearAlpha says.
      const float alpha = scene.background ? 1.0f : clearAlpha;
      OutputClear cleared;
      // A clear does not pass through the shaders that encode colours, so the output's colour is
      // encoded here: linear 0.5 becomes about 0.735. A target is cleared with the linear colour.
      if (toOutput) {
        cleared = {Color::linearToSrgb(std::clamp(c.r, 0.0f, 1.0f)), Color::linearToSrgb(std::clamp(c.g, 0.0f, 1.0f)),
                   Color::linearToSrgb(std::clamp(c.b, 0.0f, 1.0f)), alpha, viewport, w, h, previousDraw};
        gl.clearColor(cleared.r, cleared.g, cleared.b, cleared.a);
      } else {
        gl.clearColor(c.r, c.g, c.b, alpha);
      }
      // What the last frame drew and this one draws; everything else is this clear already.
      std::array<int, 4> region = whole;
      // An unknown clear is equal to nothing, and a new colour, viewport, size or framebuffer
      // makes the comparison fail too; then the whole output is cleared.
      if (keptOutput && outputClear == cleared) region = unite(outputDrawn, drawn);
      // A software rasteriser clears a whole buffer at the speed of memory, but a part of one
      // only by drawing it: every pixel through a fragment program, several times the cost per
      // pixel. The rest of a kept output already holds this clear, so clearing it again changes
      // no pixel: the clear is cut to the region only when that is small.
      const bool scissored =
          region != whole && std::int64_t(region[2]) * region[3] * kScissoredClearShare <= std::int64_t(w) * h;
      // For 800 × 600 the limit is 480000 / 8 = 60000 pixels: a region of 200 × 300 is cut out,
      // one of 300 × 300 leads to a full clear. The products are taken in 64 bits, so large
      // outputs do not overflow.
      if (scissored) {
        gl.enable(gl::SCISSOR_TEST);
        gl.scissor(region[0], region[1], region[2], region[3]);
      }
      // A clear obeys the write masks. Without this, a mask left off by an earlier draw would keep
      // old colours or depths in place.
      gl.colorMask(true, true, true, true);
      gl.depthMask(true);
      gl.clearDepth(1.0);
      gl.clear(gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT);
      if (scissored) gl.disable(gl::SCISSOR_TEST);
      if (toOutput) {
        // Only a kept output can be relied on to hold this clear at the next frame, so in other
        // cases it is noted as unknown.
        outputClear = keptOutput ? std::optional<OutputClear>(cleared) : std::nullopt;
        // Replaced, not joined: the clear has removed what earlier frames drew.
        outputDrawn = drawn;
        // The cleared region is reported rather than the drawn one, because pixels that the last
        // frame drew and this one leaves empty have changed as well. After a full clear made just
        // for speed, the pixels outside the region keep their value.
        noteOutputChange(region);
      }
    } else if (toOutput) {
      // Drawn over what the output holds.
      if (!keptOutput) outputClear.reset();
      // Joined here, because without a clear the earlier drawing is still in the output.
      outputDrawn = unite(outputDrawn, drawn);
      noteOutputChange(drawn);
    }
    try {
      // Opaque items come first, so their depths hide transparent ones behind them and their
      // colours are there to blend over.
      for (const RenderItem& item : opaque) draw(item, scene, camera, lights, toOutput, toneMapping, exposure);
      for (const RenderItem& item : transparent) draw(item, scene, camera, lights, toOutput, toneMapping, exposure);
    } catch (...) {
      // A shader that does not build: the caller's framebuffers stay bound for what comes next.
      gl.bindVertexArray(std::nullopt);
      gl.bindFramebuffer(gl::DRAW_FRAMEBUFFER, Framebuffer{GLuint(previousDraw)});
      gl.bindFramebuffer(gl::READ_FRAMEBUFFER, Framebuffer{GLuint(previousRead)});
      throw;
    }

    // Without multisampling the edges are smoothed after read-back, around the lit objects.
    if (toOutput) {
      // Blending keeps an opaque clear's alpha at 1 (its alpha factors are one and one minus
      // the source's), and opaque materials write 1.
      outputOpaque = autoClear && (scene.background || clearAlpha >= 1);
      // Starts empty for each output frame; an empty rectangle means there is nothing to smooth.
      // Rendering to a target leaves the last one alone.
      edgeRect = QRect();
      if (!multisample && options.antialias && economical()) {
        const std::array<int, 4> lit = litRectangle(opaque, viewProjection);
        // Turns a bottom-left origin into a top-left one: in a height of 600, a rectangle 200 high
        // starting 100 above the bottom begins 600 − 100 − 200 = 300 below the top.
        if (lit[2] > 0 && lit[3] > 0) edgeRect = QRect(lit[0], drawingHeight() - lit[1] - lit[3], lit[2], lit[3]);
      }
    }

    // Leave GL as a caller expects it: no blending, depth writes on, default winding.
    gl.disable(gl::BLEND);
    gl.depthMask(true);
    gl.frontFace(0x0901);
    gl.activeTexture(gl::TEXTURE0);

    if (multisample) {
      gl.bindFramebuffer(gl::READ_FRAMEBUFFER, msaaFramebuffer);
      gl.bindFramebuffer(gl::DRAW_FRAMEBUFFER, Framebuffer{GLuint(previousDraw)});
      // Copying from a multisampled buffer resolves the samples. Source and destination have to be
      // the same rectangle for that. Depth stays behind, since the output needs colour alone.
      gl.blitFramebuffer(0, 0, msaaWidth, msaaHeight, 0, 0, msaaWidth, msaaHeight, gl::COLOR_BUFFER_BIT, gl::NEAREST);
    }
    gl.bindFramebuffer(gl::DRAW_FRAMEBUFFER, Framebuffer{GLuint(previousDraw)});
    gl.bindFramebuffer(gl::READ_FRAMEBUFFER, Framebuffer{GLuint(previousRead)});
  }

  // The smallest rectangle holding both. One without area is left out, so that its origin cannot
  // stretch the result. {10, 10, 20, 20} and {50, 0, 10, 10} give {10, 0, 50, 30}.
  static std::array<int, 4> unite(const std::array<int, 4>& a, const std::array<int, 4>& b) {
    if (a[2] <= 0 || a[3] <= 0) return b;
    if (b[2] <= 0 || b[3] <= 0) return a;
    const int x0 = std::min(a[0], b[0]), y0 = std::min(a[1], b[1]);
    const int x1 = std::max(a[0] + a[2], b[0] + b[2]), y1 = std::max(a[1] + a[3], b[1] + b[3]);
    return {x0, y0, x1 - x0, y1 - y0};
  }

  void noteOutputChange(const std::array<int, 4>& glRect) {
    if (glRect[2] <= 0 || glRect[3] <= 0) return;
    // Joined into one bounding rectangle until takeOutputChange() collects it, so several renders
    // between two read-backs add up. The y axis is turned over on the way.
    outputChange |= QRect(glRect[0], drawingHeight() - glRect[1] - glRect[3], glRect[2], glRect[3]);
  }

  // Deletes every cached GL object and empties the maps, so calling it twice does no harm and a
  // later render builds what it needs again.
  void release() {
    for (auto& [key, p] : programs) gl.deleteProgram(p.program);
    programs.clear();
    for (auto& [id, g] : geometries) freeGeometry(g);
    geometries.clear();
    for (auto& [id, t] : textures) gl.deleteTexture(t.texture);
    textures.clear();
    for (auto& [id, t] : targets) freeTarget(t);
    targets.clear();
    freeMsaa();
  }
};

SceneRenderer::SceneRenderer(RenderingContext context, Options options)
    : impl_(std::make_unique<Impl>(std::move(context), options)) {
  // Takes the starting size from the context and derives the viewport from it.
  setSize(impl_->gl.width(), impl_->gl.height());
}

SceneRenderer::SceneRenderer(RenderingContext context) : SceneRenderer(std::move(context), Options{}) {}

SceneRenderer::~SceneRenderer() = default;

RenderingContext& SceneRenderer::context() { return impl_->gl; }

void SceneRenderer::setClearColor(Color color, float alpha) {
  impl_->clear = color;
  impl_->clearAlpha = alpha;
}
Color SceneRenderer::clearColor() const { return impl_->clear; }
float SceneRenderer::clearAlpha() const { return impl_->clearAlpha; }

void SceneRenderer::setPixelRatio(double ratio) {
  // Written as a negation so that NaN is turned away as well, along with zero and negative ratios.
  if (!(ratio > 0)) return;
  impl_->ratio = ratio;
  // Drawing sizes depend on the ratio, so the viewport is worked out again. One set with
  // setViewport is lost by this.
  setSize(impl_->width, impl_->height);
}
double SceneRenderer::pixelRatio() const { return impl_->ratio; }

void SceneRenderer::setSize(int width, int height) {
  impl_->width = std::max(0, width);
  impl_->height = std::max(0, height);
  // Resets the viewport to the whole output, so setViewport has to be called after setSize.
  impl_->viewport = {0, 0, impl_->drawingWidth(), impl_->drawingHeight()};
}
int SceneRenderer::width() const { return impl_->width; }
int SceneRenderer::height() const { return impl_->height; }
int SceneRenderer::drawingBufferWidth() const { return impl_->drawingWidth(); }
int SceneRenderer::drawingBufferHeight() const { return impl_->drawingHeight(); }

void SceneRenderer::setViewport(int x, int y, int width, int height) {
  const double r = impl_->ratio;
  // Logical units are turned into drawing pixels and cut towards zero; y counts from the bottom,
  // as the values go to GL unchanged. At a ratio of 2, (10, 20, 300, 200) becomes (20, 40, 600,
  // 400).
  impl_->viewport = {int(x * r), int(y * r), int(width * r), int(height * r)};
}

// The pointer is borrowed and stays in use until it is replaced: pass null before the target is
// destroyed. Null sends renders to the output again.
void SceneRenderer::setRenderTarget(RenderTarget* target) {
  impl_->target2D = target;
  impl_->targetCube = nullptr;
}

void SceneRenderer::setRenderTarget(CubeRenderTarget* target, int face) {
  impl_->target2D = nullptr;
  impl_->targetCube = target;
  // The face is added to the GL constant of the first cube face, so a value outside 0 to 5 would
  // name no face; 7 becomes 5.
  impl_->cubeFace = std::clamp(face, 0, 5);
}

void SceneRenderer::render(Scene& scene, PerspectiveCamera& camera) {
  impl_->render(scene, camera, toneMapping, toneMappingExposure, autoClear);
}

void SceneRenderer::prepare(Scene& scene, PerspectiveCamera& camera) { impl_->prepare(scene, camera, toneMapping); }

// Reads a rectangle as RGBA, with y counted from the bottom. `out` must hold floats when the
// target's storage is half float and bytes otherwise, which halfFloatTargets() helps to tell for
// an rgba16f target. A target that was not rendered to before gets its storage here.
void SceneRenderer::readRenderTargetPixels(RenderTarget& target, int x, int y, int width, int height,
                                           tessel_angle::NativeArrayBase& out) {
  auto& d = *impl_;
  TargetGpu& t = d.targetGpu(target, target.texture, target.width, target.height, false, target.format);
  const GLint previous = d.integer(gl::READ_FRAMEBUFFER_BINDING);
  d.gl.bindFramebuffer(gl::READ_FRAMEBUFFER, t.framebuffer);
  // The framebuffer comes without attachments from targetGpu, so the colour texture is attached
  // before reading.
  d.gl.framebufferTexture2D(gl::READ_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, t.colour, 0);
  // Rows are written without padding, so `out` needs width × height × 4 elements.
  d.gl.pixelStorei(gl::PACK_ALIGNMENT, 1);
  d.gl.readPixels(x, y, width, height, gl::RGBA, t.halfFloat ? gl::FLOAT : gl::UNSIGNED_BYTE, out);
  d.gl.bindFramebuffer(gl::READ_FRAMEBUFFER, Framebuffer{GLuint(previous)});
}

// Reads a whole cube face as floats, whatever its storage. The face is not clamped here and has to
// be 0 to 5.
void SceneRenderer::readCubeFacePixels(CubeRenderTarget& target, int face, tessel_angle::Float32Array& out) {
  auto& d = *impl_;
  TargetGpu& t = d.targetGpu(target, target.texture, target.size, target.size, true, target.format);
  const GLint previous = d.integer(gl::READ_FRAMEBUFFER_BINDING);
  d.gl.bindFramebuffer(gl::READ_FRAMEBUFFER, t.framebuffer);
  d.gl.framebufferTexture2D(gl::READ_FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_CUBE_MAP_POSITIVE_X + face,
                            t.colour, 0);
  d.gl.pixelStorei(gl::PACK_ALIGNMENT, 1);
  if (t.halfFloat) {
    d.gl.readPixels(0, 0, t.width, t.width, gl::RGBA, gl::FLOAT, out);
  } else {
    tessel_angle::Uint8Array bytes(std::size_t(t.width) * t.width * 4);
    d.gl.readPixels(0, 0, t.width, t.width, gl::RGBA, gl::UNSIGNED_BYTE, bytes);
    auto source = bytes.toTypedList();
    auto target = out.toTypedList();
    // Bytes are brought to the range 0 to 1, so 51 becomes 0.2. The shorter of the two lists sets
    // the end, and `target` here is the output list, hiding the parameter of that name.
    for (std::size_t i = 0; i < std::min(source.size(), target.size()); ++i) target[i] = float(source[i]) / 255.0f;
  }
  d.gl.bindFramebuffer(gl::READ_FRAMEBUFFER, Framebuffer{GLuint(previous)});
}

bool SceneRenderer::halfFloatTargets() { return impl_->supportsHalfFloat(); }

bool SceneRenderer::softwareRasteriser() { return impl_->softwareRasteriser(); }

// Gives the path in effect, with automatic already resolved, so the answer is economical or full.
RenderPath SceneRenderer::path() { return impl_->economical() ? RenderPath::economical : RenderPath::full; }

// Takes effect with the next prepare or render. The path is part of the shader variant, so
// programs of both paths stay cached side by side and switching back builds nothing twice.
void SceneRenderer::setPath(RenderPath path) { impl_->options.path = path; }

QRect SceneRenderer::edgeSmoothingRect() const { return impl_->edgeRect; }

bool SceneRenderer::outputOpaque() const { return impl_->outputOpaque; }

// Hands the rectangle over and empties it, so a change is reported once. A caller that drops the
// result loses that change.
QRect SceneRenderer::takeOutputChange() { return std::exchange(impl_->outputChange, QRect()); }

// For when something else has written to the output: the next frame that clears then clears all of
// it. The change rectangle collected so far stays.
void SceneRenderer::forgetOutput() { impl_->outputClear.reset(); }

SceneRenderer::Info SceneRenderer::info() const {
  // Draw calls and triangles are those of the last render; the other numbers are the sizes of the
  // caches at this moment, which may still include entries waiting for the next sweep.
  Info out = impl_->info;
  out.programs = int(impl_->programs.size());
  out.geometries = int(impl_->geometries.size());
  out.textures = int(impl_->textures.size());
  out.renderTargets = int(impl_->targets.size());
  return out;
}

void SceneRenderer::release() { impl_->release(); }

}  // namespace platform::scene
