#pragma once

// Draws a scene through the GPU package's WebGL-style rendering context (GL ES 3.0), on the UI
// thread with the GPU context's EGL context current.
//
// To the output (the framebuffer bound when render() is called, normally the GPU context's
// texture target): the clear colour or the scene's background, opaque objects front to back,
// then transparent ones back to front; lit colours go through the tone mapping with its exposure
// and are encoded to sRGB in the shader. With antialiasing on the full path the frame is drawn
// into a 4× multisampled buffer of the drawing size and resolved into the output with a blit.
// To a render target: linear colours, no tone mapping, no multisampling.
//
// Two paths with the same look: the full one, and an economical one for renderers that shade on
// the CPU (Mesa's llvmpipe and softpipe, SwiftShader), where every fragment's work is paid in
// processor time and four samples a pixel cost more than the whole rest of a frame. The
// economical path draws the output without multisampling; with antialiasing, the edges around
// the lit objects are smoothed on the processor after read-back instead (edgeSmoothingRect,
// edge_smoothing.h). Its shaders do less per fragment for the same picture (ShaderVariant::
// economical): light counts compiled in, no powers, one level of the prefiltered environment.
//
// GPU objects (programs, buffers, textures, targets) are made on first use (or by prepare()) and
// kept by resource id; a disposed or destroyed resource's objects are freed at the next render.
// release() frees everything (call it while the context is current; the destructor makes no GL
// calls).

#include "platform/scene/color.h"
#include "tessel_angle/desktop/wrapper/rendering_context.h"

#include <QRect>

#include <memory>

namespace platform::scene {

class CubeRenderTarget;
class PerspectiveCamera;
class RenderTarget;
class Scene;

// Tone-mapping curves by their conventional numbers.
enum class ToneMapping { none = 0, linear = 1, reinhard = 2, acesFilmic = 4 };

// Which path the renderer takes; `automatic` asks the context what it runs on.
enum class RenderPath { automatic, full, economical };

class SceneRenderer {
 public:
  struct Options {
    bool antialias = true;
    RenderPath path = RenderPath::full;
  };
  explicit SceneRenderer(tessel_angle::RenderingContext context);
  SceneRenderer(tessel_angle::RenderingContext context, Options options);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  tessel_angle::RenderingContext& context();

  ToneMapping toneMapping = ToneMapping::none;
  float toneMappingExposure = 1;
  // Clear before each render (to the clear colour or the scene's background).
  bool autoClear = true;

  // The clear colour is linear; on the output it appears as its sRGB value (Color::hex), not
  // tone mapped.
  void setClearColor(Color color, float alpha = 1);
  Color clearColor() const;
  float clearAlpha() const;

  // Logical size × pixel ratio = drawing size (truncated). setSize resets the viewport to the
  // whole drawing area.
  void setPixelRatio(double ratio);
  double pixelRatio() const;
  void setSize(int width, int height);
  int width() const;
  int height() const;
  int drawingBufferWidth() const;
  int drawingBufferHeight() const;
  // In logical pixels from the bottom left, like GL.
  void setViewport(int x, int y, int width, int height);

  // Where the next renders go: a 2D target, a cube target's face (0..5: +x, −x, +y, −y, +z,
  // −z), or the output (null).
  void setRenderTarget(RenderTarget* target);
  void setRenderTarget(CubeRenderTarget* target, int face);

  void render(Scene& scene, PerspectiveCamera& camera);
  // Makes what a render of `scene` with `camera` to the present target needs on the GPU (buffers,
  // textures, programs) without drawing, so that a later render of it builds none of them: the
  // work of a first frame spread over turns of its own. A program that does not build throws
  // here, as render() would.
  void prepare(Scene& scene, PerspectiveCamera& camera);

  // RGBA texels of a target's colour (floats for a half-float target, bytes otherwise), rows
  // from the bottom.
  void readRenderTargetPixels(RenderTarget& target, int x, int y, int width, int height,
                              tessel_angle::NativeArrayBase& out);
  void readCubeFacePixels(CubeRenderTarget& target, int face, tessel_angle::Float32Array& out);
  // Whether half-float colour targets can be drawn into on this driver.
  bool halfFloatTargets();
  // Whether the context's renderer shades on the CPU (by the name the driver gives).
  bool softwareRasteriser();
  // The path frames take: full or economical (an automatic one resolved on the context).
  RenderPath path();
  void setPath(RenderPath path);
  // The rectangle of the last frame drawn to the output whose edges are to be smoothed after
  // read-back (drawing pixels, top-left origin, as the read-back image has them): on the
  // economical path with antialiasing, around the lit objects; else empty.
  QRect edgeSmoothingRect() const;
  // Whether the last frame drawn to the output covers it opaquely (alpha 1 everywhere): it was
  // cleared to an opaque colour or background.
  bool outputOpaque() const;
  // The part of the output that the renders since the last call may have changed (drawing
  // pixels, top-left origin), and forgets it; empty when nothing was drawn. On the full path
  // every frame changes the whole output; on the economical path the output keeps its pixels
  // and a frame changes only where this frame or the one before drew something (it clears only
  // there, or clears the whole output to the colour the rest already holds where that part is
  // large: a software rasteriser clears part of a buffer by drawing it), so the rest of a
  // read-back buffer that held an earlier frame is still right.
  QRect takeOutputChange();
  // The output's pixels are not what the renderer left there (a new or resized framebuffer):
  // the next frame clears it whole.
  void forgetOutput();

  struct Info {
    int drawCalls = 0;       // of the last render
    int triangles = 0;       // of the last render
    int programs = 0;        // alive
    int geometries = 0;      // alive
    int textures = 0;        // alive
    int renderTargets = 0;   // alive
  };
  Info info() const;

  // Frees every GPU object made by this renderer; it can render again afterwards.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::scene
