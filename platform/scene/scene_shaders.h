#pragma once

// GLSL ES 3.00 sources of the scene renderer: one vertex shader and one fragment shader, made
// into variants by #define lines (lighting model, texture, vertex colours, environment map,
// tone mapping, sRGB output, the economical path).

#include <QString>

#include <compare>

namespace platform::scene {

constexpr int kMaxDirectionalLights = 8;
constexpr int kMaxHemisphereLights = 4;

struct ShaderVariant {
  enum class Model { pbr, unlit } model = Model::unlit;
  bool map = false;
  bool vertexColors = false;
  bool envMap = false;
  int toneMapping = 0;  // ToneMapping's number; 0 none
  bool srgbOutput = false;
  // Point sprites: gl_PointSize from pointSize × pointScale, divided by the view depth when
  // sizes attenuate.
  bool points = false;
  bool sizeAttenuation = false;
  // The renderer's economical path (a renderer that shades on the processor, where every
  // instruction of a fragment is paid for): the same look for less work per fragment. The light
  // counts are compiled in (loops of known length, no indexing by a counter), the Fresnel power
  // is multiplied out, the specular environment is read from one level of the prefiltered map
  // (the one nearest to the roughness) instead of a blend of two, the speculars take one
  // division each and share the Smith term's view half, and the sRGB encoding is a polynomial
  // in the square root instead of a power. The counts are -1 off that path.
  bool economical = false;
  int directionalLights = -1;
  int hemisphereLights = -1;
  // Economical path, lit front faces of a mesh with normals: the diffuse light (ambient,
  // hemisphere, the directional lights' cosine and the environment's mean radiance) is gathered
  // per vertex and interpolated; the speculars stay per fragment. Diffuse light changes slowly
  // over a surface, so this reads the same at a fraction of the fragment's work.
  bool vertexLighting = false;
  // With vertexLighting, for a material whose nearest prefiltered level is blurred enough (the
  // last quarter of the map, or its rough half on a surface that reflects little head-on): the
  // specular environment is read per vertex too (along each vertex's reflection) and
  // interpolated; the Fresnel and BRDF scale stay per fragment. Such a level changes little
  // across a triangle; polished materials keep the read per pixel.
  bool vertexReflection = false;
  // Economical path, an unlit material without vertex colours whose map holds one colour in
  // every texel (only its alpha varies, as in a soft disc): the colour that the map and the
  // material make is known for the whole draw, so the vertex stage tone maps and encodes it and
  // the fragments read the map's alpha alone.
  bool mapUniformRgb = false;

  // Ordered so the renderer's program cache can key on the variant itself.
  auto operator<=>(const ShaderVariant&) const = default;
};

QString sceneVertexShader(const ShaderVariant& variant);
QString sceneFragmentShader(const ShaderVariant& variant);

}  // namespace platform::scene
