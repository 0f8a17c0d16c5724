/*
 * Builds the GLSL ES 3.00 text of the scene's vertex and fragment stages by joining fixed source
 * blocks behind a list of #define lines. A variant's fields become macros first; the shared
 * lighting and output blocks follow, then the body of the stage, and the GLSL preprocessor picks
 * the branches. Light, environment or output colour worked out per vertex reaches the fragments
 * through varyings that both bodies declare under the same macros, so the two stages of a program
 * must come from equal variants. No state is kept: equal variants give equal text.
 */
#include "platform/scene/scene_shaders.h"

#include <algorithm>

namespace platform::scene {

namespace {

// Turns the variant into macros. The blocks mostly test whether a name is defined, so a false
// field adds no line at all. Options that depend on others are dropped here when their conditions
// fail, and the shader falls back to the more general branch.
QString header(const ShaderVariant& v) {
  // GLSL ES accepts #version only at the very start of a shader, so nothing may go ahead of this
  // line. The precisions are spelled out because the stages' defaults differ (int is highp in a
  // vertex shader, mediump in a fragment shader) and a uniform declared in both, such as
  // directionalLightCount, must have the same precision to link.
  QString h = QStringLiteral("#version 300 es\nprecision highp float;\nprecision highp int;\n");
  if (v.model == ShaderVariant::Model::pbr) h += QStringLiteral("#define LIT_PBR\n");
  if (v.map) h += QStringLiteral("#define USE_MAP\n");
  if (v.vertexColors) h += QStringLiteral("#define USE_VERTEX_COLORS\n");
  if (v.envMap) h += QStringLiteral("#define USE_ENVMAP\n");
  // Defined even for 0, because the blocks compare it in #if and GLSL ES does not read an
  // undefined name there as 0. A number without a branch, such as 3, leaves the colour as it is,
  // without exposure.
  h += QStringLiteral("#define TONE_MAPPING %1\n").arg(v.toneMapping);  // 0: none
  if (v.srgbOutput) h += QStringLiteral("#define SRGB_OUTPUT\n");
  if (v.points) h += QStringLiteral("#define POINTS\n");
  if (v.sizeAttenuation) h += QStringLiteral("#define SIZE_ATTENUATION\n");
  // For a lit variant this needs economical as well: the vertex stage loops up to DIR_LIGHT_COUNT,
  // which is defined only there. The fragment stage then neither replaces a missing normal nor
  // turns it round for a back face, so it suits only draws that cull back faces.
  if (v.vertexLighting) h += QStringLiteral("#define VERTEX_LIGHTING\n");
  // The per-vertex reflection uses the normal worked out for vertex lighting and samples envMap,
  // so it needs both. Without them the flag is ignored and the fragment stage reads the
  // environment itself.
  if (v.vertexLighting && v.vertexReflection && v.envMap) h += QStringLiteral("#define VERTEX_REFLECTION\n");
  // One output colour for the whole draw holds only if nothing but the map's alpha varies:
  // lighting would bring in the normal, and vertex colours would differ from vertex to vertex.
  // When a condition fails, the ordinary branch multiplies the full texel instead.
  if (v.mapUniformRgb && v.map && v.model == ShaderVariant::Model::unlit && !v.vertexColors) {
    h += QStringLiteral("#define MAP_UNIFORM_RGB\n");
  }
  if (v.economical) {
    // The counts become loop bounds in the source, so scenes with different light counts need
    // different programs. The clamp keeps the index inside the uniform arrays: 12 directional
    // lights compile as 8, and -1 compiles as 0, a loop that never runs.
    h += QStringLiteral("#define ECONOMICAL\n#define DIR_LIGHT_COUNT %1\n#define HEMI_LIGHT_COUNT %2\n")
             .arg(std::clamp(v.directionalLights, 0, kMaxDirectionalLights))
             .arg(std::clamp(v.hemisphereLights, 0, kMaxHemisphereLights));
  }
  // Needed on both paths, since the uniform arrays keep these sizes even where the loops use
  // compiled-in counts. Off the economical path they are also the loop bounds, with a break at the
  // count uniform.
  h += QStringLiteral("#define MAX_DIR_LIGHTS %1\n#define MAX_HEMI_LIGHTS %2\n")
           .arg(kMaxDirectionalLights)
           .arg(kMaxHemisphereLights);
  return h;
}

// What both stages know of the lights and the environment, and the light math that the vertex
// stage gathers per vertex on the economical path and the fragment stage per pixel elsewhere:
// one text, so that the two ways read the same light.
const char* const kLightingCommon = R"(
const float PI = 3.141592653589793;

#ifdef LIT_PBR
uniform vec3 cameraPosition;
uniform float roughness;
uniform vec3 ambientLightColor;
uniform int directionalLightCount;
uniform vec3 directionalLightDirection[MAX_DIR_LIGHTS];
uniform vec3 directionalLightColor[MAX_DIR_LIGHTS];
uniform int hemisphereLightCount;
uniform vec3 hemisphereLightDirection[MAX_HEMI_LIGHTS];
uniform vec3 hemisphereLightSky[MAX_HEMI_LIGHTS];
uniform vec3 hemisphereLightGround[MAX_HEMI_LIGHTS];
#ifdef USE_ENVMAP
uniform samplerCube envMap;
uniform float envMapIntensity;
uniform float envMapMaxLod;
#endif

// The ambient light and the hemisphere lights' sky-to-ground blend arriving at a surface facing n.
vec3 ambientIrradiance(vec3 n) {
  vec3 irradiance = ambientLightColor;
#ifdef ECONOMICAL
  for (int i = 0; i < HEMI_LIGHT_COUNT; ++i) {
#else
  for (int i = 0; i < MAX_HEMI_LIGHTS; ++i) {
    if (i >= hemisphereLightCount) break;
#endif
    float w = 0.5 * dot(n, hemisphereLightDirection[i]) + 0.5;
    irradiance += mix(hemisphereLightGround[i], hemisphereLightSky[i], w);
  }
  return irradiance;
}

#ifdef USE_ENVMAP
// The prefiltered environment along `direction` at `level`.
vec3 environmentAt(vec3 direction, float level) {
  return textureLod(envMap, direction, level).rgb * envMapIntensity;
}

// The direction a surface of roughness `rough` reflects `incident` into: the mirror direction,
// drawn towards the normal as the lobe widens.
vec3 roughReflection(vec3 incident, vec3 n, float rough) {
  return normalize(mix(reflect(incident, n), n, rough * rough * rough * rough));
}

// The environment level nearest the roughness (a fractional level would read and blend two).
float nearestEnvironmentLevel(float rough) {
  return floor(rough * envMapMaxLod + 0.5);
}
#endif
#endif
)";

// Goes into both stages because a one-colour map is toned and encoded per vertex. GLSL fills a
// mat3 by columns, so each three numbers of the ACES matrices are a column; the final clamp
// removes the slightly negative results that the fit gives near black. In linearToSrgb the first
// clamp keeps negatives out of the root and the power, and both segments are computed before mix
// picks one per channel. For 0.25 the quintic gives about 0.5368 and the power about 0.5371. With
// neither tone mapping nor sRGB output, values above 1 pass through unchanged.
const char* const kOutputCommon = R"(
uniform float toneMappingExposure;

#if TONE_MAPPING == 4
vec3 rrtAndOdtFit(vec3 v) {
  vec3 a = v * (v + 0.0245786) - 0.000090537;
  vec3 b = v * (0.983729 * v + 0.4329510) + 0.238081;
  return a / b;
}

// ACES filmic curve (the fitted reference and output transforms), on linear sRGB input.
vec3 acesFilmic(vec3 color) {
  const mat3 inputMatrix = mat3(0.59719, 0.07600, 0.02840, 0.35458, 0.90834, 0.13383, 0.04823, 0.01566, 0.83777);
  const mat3 outputMatrix = mat3(1.60475, -0.10208, -0.00327, -0.53108, 1.10813, -0.07276, -0.07367, -0.00605, 1.07602);
  color *= toneMappingExposure / 0.6;
  color = inputMatrix * color;
  color = rrtAndOdtFit(color);
  color = outputMatrix * color;
  return clamp(color, 0.0, 1.0);
}
#endif

vec3 toneMap(vec3 color) {
#if TONE_MAPPING == 1
  return clamp(color * toneMappingExposure, 0.0, 1.0);
#elif TONE_MAPPING == 2
  color *= toneMappingExposure;
  return clamp(color / (vec3(1.0) + color), 0.0, 1.0);
#elif TONE_MAPPING == 4
  return acesFilmic(color);
#else
  return color;
#endif
}

vec3 linearToSrgb(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  vec3 low = c * 12.92;
#ifdef ECONOMICAL
  // A quintic in the square root of the value, within a tenth of an 8-bit level of the curve:
  // one square root per channel.
  vec3 s = sqrt(c);
  vec3 high = ((((0.517372820 * s - 1.623707885) * s + 2.031502910) * s - 1.402666121) * s + 1.517934803) * s -
              0.040108804;
#else
  vec3 high = 1.055 * pow(c, vec3(0.41666)) - 0.055;
#endif
  return mix(high, low, vec3(lessThanEqual(c, vec3(0.0031308))));
}

)";

// The attribute locations are fixed here, so vertex buffers must be bound to 0 to 3 in this order.
// normalMatrix has to lead to world space, because the normal meets light directions and a view
// vector taken from world positions. The environment reads name their level explicitly, as a
// vertex stage has no derivatives to choose one. Points in front of the camera have negative view
// z, hence the minus sign: size 2 at scale 500 and depth 10 gives 100 pixels. The limits prevent a
// division by zero and sizes below one pixel.
const char* const kVertexBody = R"(
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in vec4 color;

uniform mat4 modelMatrix;
uniform mat4 viewMatrix;
uniform mat4 projectionMatrix;
uniform mat3 normalMatrix;

out vec3 vWorldPosition;
out vec3 vNormal;
out vec2 vUv;
out vec4 vColor;

#ifdef POINTS
uniform float pointSize;
uniform float pointScale;  // with attenuation: drawing pixels per unit at depth 1; else the pixel ratio
#endif

#ifdef MAP_UNIFORM_RGB
uniform vec3 diffuse;
uniform vec3 mapRgb;  // the one colour of the map's texels
// The output colour of every fragment, toned and encoded once per vertex.
flat out vec3 vOutputRgb;
#endif

#if defined(LIT_PBR) && defined(VERTEX_LIGHTING)
// The light that the diffuse colour reflects: irradiance / π plus the environment's mean radiance.
out vec3 vDiffuseLight;
#ifdef VERTEX_REFLECTION
// The prefiltered environment along the vertex's reflection, at the level nearest the roughness.
out vec3 vReflection;
#endif
#endif

void main() {
  vec4 world = modelMatrix * vec4(position, 1.0);
  vWorldPosition = world.xyz;
  vNormal = normalMatrix * normal;  // normalised per fragment; zero when the mesh has none
#if defined(LIT_PBR) && defined(VERTEX_LIGHTING)
  // A vertex without a normal takes the one its light is gathered for (the fragments rely on it).
  if (dot(vNormal, vNormal) <= 1e-12) vNormal = vec3(0.0, 1.0, 0.0);
  vec3 n = normalize(vNormal);
  vec3 irradiance = ambientIrradiance(n);
  for (int i = 0; i < DIR_LIGHT_COUNT; ++i) {
    irradiance += clamp(dot(n, directionalLightDirection[i]), 0.0, 1.0) * directionalLightColor[i];
  }
  vDiffuseLight = irradiance / PI;
#ifdef USE_ENVMAP
  // The roughest level is the cosine-weighted mean radiance: irradiance / π.
  vDiffuseLight += environmentAt(n, envMapMaxLod);
#endif
#ifdef VERTEX_REFLECTION
  float rough = clamp(roughness, 0.04, 1.0);
  vec3 r = roughReflection(normalize(world.xyz - cameraPosition), n, rough);
  vReflection = environmentAt(r, nearestEnvironmentLevel(rough));
#endif
#endif
#ifdef MAP_UNIFORM_RGB
  vec3 outputRgb = toneMap(diffuse * mapRgb);
#ifdef SRGB_OUTPUT
  outputRgb = linearToSrgb(outputRgb);
#endif
  vOutputRgb = outputRgb;
#endif
  vUv = uv;
  vColor = color;
  vec4 viewPosition = viewMatrix * world;
  gl_Position = projectionMatrix * viewPosition;
#ifdef POINTS
#ifdef SIZE_ATTENUATION
  gl_PointSize = max(pointSize * pointScale / max(-viewPosition.z, 1e-6), 1.0);
#else
  gl_PointSize = max(pointSize * pointScale, 1.0);
#endif
#endif
}
)";

// Colour is lit in linear space, then toned, then encoded; alpha bypasses these steps and is not
// multiplied into the colour. With vertex lighting the directional diffuse part is already in
// vDiffuseLight, so the loop adds speculars alone, or it would count twice. The roughness floor of
// 0.04 keeps a2 above zero, without which the distribution becomes 0/0 at the centre of a
// highlight. The two specular functions must stay equal: with l, v and n aligned and roughness 1,
// both give f0 / (4π), about 0.08 f0.
const char* const kFragmentBody = R"(
in vec3 vWorldPosition;
in vec3 vNormal;
in vec2 vUv;
in vec4 vColor;

uniform vec3 diffuse;
uniform float opacity;
uniform bool opaqueOutput;  // opaque materials write alpha 1
#ifdef USE_MAP
uniform sampler2D map;
#endif

#ifdef LIT_PBR
uniform float metalness;
uniform vec3 emissive;
#ifdef VERTEX_LIGHTING
in vec3 vDiffuseLight;
#endif
#ifdef VERTEX_REFLECTION
in vec3 vReflection;
#endif
#endif

#ifdef MAP_UNIFORM_RGB
flat in vec3 vOutputRgb;
#endif

out vec4 fragColor;

#ifdef LIT_PBR
vec3 fresnelSchlick(vec3 f0, float cosTheta) {
#ifdef ECONOMICAL
  float x = 1.0 - cosTheta;
  float x2 = x * x;
  float f = x2 * x2 * x;
#else
  float f = pow(1.0 - cosTheta, 5.0);
#endif
  return f0 + (vec3(1.0) - f0) * f;
}

// GGX distribution and the height-correlated Smith visibility term.
float distributionGgx(float alpha, float nDotH) {
  float a2 = alpha * alpha;
  float d = nDotH * nDotH * (a2 - 1.0) + 1.0;
  return a2 / (PI * d * d);
}

float visibilitySmithGgx(float alpha, float nDotL, float nDotV) {
  float a2 = alpha * alpha;
  float towardsView = nDotL * sqrt(a2 + (1.0 - a2) * nDotV * nDotV);
  float towardsLight = nDotV * sqrt(a2 + (1.0 - a2) * nDotL * nDotL);
  return 0.5 / max(towardsView + towardsLight, 1e-6);
}

#ifdef ECONOMICAL
// The same terms with one division and no half vector, and the Smith term's view half
// (`smithView`, the same for every light) computed once per fragment by the caller. For unit l
// and v the half vector's length is |l + v| = sqrt(2 (1 + l·v)), so v·h = sqrt((1 + l·v) / 2) and
// (n·h)² = (n·l + n·v)² / |l + v|²: the distribution's d = (n·h)² (a2 − 1) + 1 is e / |l + v|²
// with e = (n·(l + v))² (a2 − 1) + |l + v|², and its square's |l + v|⁴ joins the numerator.
// `nDotVRaw` is n·v unclamped: n·h is clamped at 0 as n·(l + v) is.
vec3 specularGgxEconomical(vec3 l, vec3 v, vec3 n, vec3 f0, float a2, float nDotV, float smithView, float nDotVRaw) {
  float nDotLRaw = dot(n, l);
  float nDotL = clamp(nDotLRaw, 0.0, 1.0);
  float halfLength2 = 2.0 + 2.0 * dot(l, v);
  float vDotH = clamp(sqrt(0.25 * halfLength2), 0.0, 1.0);
  float nDotHalf = max(nDotLRaw + nDotVRaw, 0.0);
  float e = min(nDotHalf * nDotHalf, halfLength2) * (a2 - 1.0) + halfLength2;
  float towardsView = nDotL * smithView;
  float towardsLight = nDotV * sqrt(a2 + (1.0 - a2) * nDotL * nDotL);
  return fresnelSchlick(f0, vDotH) *
         (0.5 * a2 * halfLength2 * halfLength2 / (PI * e * e * max(towardsView + towardsLight, 1e-6)));
}
#endif

vec3 specularGgx(vec3 l, vec3 v, vec3 n, vec3 f0, float alpha) {
  vec3 h = normalize(l + v);
  float nDotL = clamp(dot(n, l), 0.0, 1.0);
  float nDotV = clamp(dot(n, v), 0.0, 1.0);
  float nDotH = clamp(dot(n, h), 0.0, 1.0);
  float vDotH = clamp(dot(v, h), 0.0, 1.0);
  return fresnelSchlick(f0, vDotH) * visibilitySmithGgx(alpha, nDotL, nDotV) * distributionGgx(alpha, nDotH);
}

// Analytic fit of the split-sum environment BRDF (scale, bias) for the prefiltered map.
vec2 environmentBrdf(float rough, float nDotV) {
  const vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022);
  const vec4 c1 = vec4(1.0, 0.0425, 1.04, -0.04);
  vec4 r = rough * c0 + c1;
  float a004 = min(r.x * r.x, exp2(-9.28 * nDotV)) * r.x + r.y;
  return vec2(-1.04, 1.04) * a004 + r.zw;
}
#endif

void main() {
#ifdef MAP_UNIFORM_RGB
  fragColor = vec4(vOutputRgb, opaqueOutput ? 1.0 : opacity * texture(map, vUv).a);
#else
  vec4 base = vec4(diffuse, opacity);
#ifdef USE_MAP
  base *= texture(map, vUv);
#endif
#ifdef USE_VERTEX_COLORS
  base *= vColor;
#endif

  vec3 outgoing;
#ifdef LIT_PBR
#ifdef VERTEX_LIGHTING
  // A lit front face of a mesh with normals: culling leaves no back face, and the vertex stage
  // gave every vertex a normal.
  vec3 n = normalize(vNormal);
#else
  vec3 n = vNormal;
  if (dot(n, n) < 1e-12) {
    n = cross(dFdx(vWorldPosition), dFdy(vWorldPosition));  // no normals: the face's own
  }
  n = normalize(n);
  if (!gl_FrontFacing) n = -n;
#endif
  vec3 v = normalize(cameraPosition - vWorldPosition);
  float rough = clamp(roughness, 0.04, 1.0);
  float alpha = rough * rough;
  vec3 diffuseColor = base.rgb * (1.0 - metalness);
  vec3 f0 = mix(vec3(0.04), base.rgb, metalness);

  vec3 direct = vec3(0.0);
#ifdef ECONOMICAL
  float a2 = alpha * alpha;
  float nDotVRaw = dot(n, v);
  float nDotVLit = clamp(nDotVRaw, 0.0, 1.0);
  float smithView = sqrt(a2 + (1.0 - a2) * nDotVLit * nDotVLit);
  for (int i = 0; i < DIR_LIGHT_COUNT; ++i) {
#else
  for (int i = 0; i < MAX_DIR_LIGHTS; ++i) {
    if (i >= directionalLightCount) break;
#endif
    vec3 l = directionalLightDirection[i];
    float nDotL = clamp(dot(n, l), 0.0, 1.0);
    vec3 irradiance = nDotL * directionalLightColor[i];
#if defined(ECONOMICAL) && defined(VERTEX_LIGHTING)
    direct += irradiance * specularGgxEconomical(l, v, n, f0, a2, nDotVLit, smithView, nDotVRaw);
#elif defined(ECONOMICAL)
    direct += irradiance * (diffuseColor / PI + specularGgxEconomical(l, v, n, f0, a2, nDotVLit, smithView, nDotVRaw));
#else
    direct += irradiance * (diffuseColor / PI + specularGgx(l, v, n, f0, alpha));
#endif
  }

#ifdef VERTEX_LIGHTING
  vec3 indirect = vDiffuseLight * diffuseColor;
#ifdef USE_ENVMAP
  float nDotV = clamp(dot(n, v), 0.0, 1.0);
#endif
#else
  vec3 indirect = ambientIrradiance(n) * diffuseColor / PI;

#ifdef USE_ENVMAP
  float nDotV = clamp(dot(n, v), 0.0, 1.0);
  // The roughest level is the cosine-weighted mean radiance: irradiance / π.
  vec3 meanRadiance = environmentAt(n, envMapMaxLod);
  indirect += meanRadiance * diffuseColor;
#endif
#endif

#ifdef USE_ENVMAP
#ifdef VERTEX_REFLECTION
  vec3 prefiltered = vReflection;
#else
  vec3 r = roughReflection(-v, n, rough);
#ifdef ECONOMICAL
  vec3 prefiltered = environmentAt(r, nearestEnvironmentLevel(rough));
#else
  vec3 prefiltered = environmentAt(r, rough * envMapMaxLod);
#endif
#endif
  vec2 brdf = environmentBrdf(rough, nDotV);
  indirect += prefiltered * (f0 * brdf.x + brdf.y);
#endif
  outgoing = direct + indirect + emissive;
#else
  outgoing = base.rgb;
#endif

  outgoing = toneMap(outgoing);
#ifdef SRGB_OUTPUT
  outgoing = linearToSrgb(outgoing);
#endif
  fragColor = vec4(outgoing, opaqueOutput ? 1.0 : base.a);
#endif
}
)";

}  // namespace

QString sceneVertexShader(const ShaderVariant& variant) {
  // The shared blocks come before the body because GLSL functions must be declared before they are
  // called. QLatin1String maps each byte to one character, so non-ASCII text such as π belongs
  // only in the blocks' GLSL comments.
  return header(variant) + QLatin1String(kLightingCommon) + QLatin1String(kOutputCommon) + QLatin1String(kVertexBody);
}

// Has to be linked with the vertex shader of an equal variant: an input such as vDiffuseLight that
// the other stage does not write makes the link fail.
QString sceneFragmentShader(const ShaderVariant& variant) {
  return header(variant) + QLatin1String(kLightingCommon) + QLatin1String(kOutputCommon) + QLatin1String(kFragmentBody);
}

}  // namespace platform::scene
