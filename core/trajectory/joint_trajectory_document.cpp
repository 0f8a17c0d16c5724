/*
 * Validates joint trajectories on their way in and builds the document on their way out. A
 * document's units are settled first: radian points go straight to the JSON parser, while degree
 * points are converted and passed to the parser for numeric frames. Both routes therefore end in
 * the same count, size, finiteness and limit checks. A failure throws at once, so no partly
 * checked frames are ever returned.
 */
#include "core/trajectory/joint_trajectory_document.h"

#include "core/trajectory/joint_limits.h"
#include "platform/text/errors.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"


#include <cmath>

namespace core {

namespace {

using platform::FormatException;
using platform::ordered_json;

constexpr int kJointCount = 6;

// Callers depend on this not returning: the parsers go on to use a value right after the check
// that would have called it.
[[noreturn]] void fail(const QString& message) { throw FormatException(message); }

QString frameText(std::size_t k) { return QString::number(qulonglong(k)); }

// The limit check of one validated frame (k counted from 1).
void checkLimits(std::size_t k, const std::vector<double>& frame) {
  // Needs a frame of six values, so the callers check the size first. Limits are compared in
  // radians: 1.6 at index 4 exceeds 90 degrees (about 1.571) and is reported as J5.
  for (int j = 0; j < kJointCount; ++j) {
    if (!withinJointLimit(j, frame[std::size_t(j)])) {
      fail(QStringLiteral("第 ") + frameText(k) + QStringLiteral(" 个轨迹点的 J") + QString::number(j + 1) +
           QStringLiteral(" 超出运动范围"));
    }
  }
}

// A value of a radians frame: a number as it is; anything else through its text form.
std::optional<double> radiansValue(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  return platform::tryParseDouble(platform::textForm(value));
}

}  // namespace

// Each inner pair starts with a string, so the list becomes a JSON object and not an array of
// arrays.
ordered_json jointTrajectoryUnitsJson() { return ordered_json{{"angle", "rad"}, {"time", "s"}}; }

JointFramesPtr parseJointTrajectoryPoints(const ordered_json& points) {
  // The array test has to come first, because a JSON object also has a size and would pass the
  // count checks.
  if (!points.is_array() || points.empty()) fail(QStringLiteral("轨迹必须包含至少一个轨迹点"));
  // Checked before the reserve below, so the input cannot ask for more than the cap.
  if (points.size() > std::size_t(kJointTrajectoryMaxFrames)) fail(QStringLiteral("轨迹点数量超过安全上限"));
  auto frames = std::make_shared<JointFrames>();
  frames->reserve(points.size());
  std::size_t k = 0;
  for (const ordered_json& raw : points) {
    // Raised before any check, so messages count the points from 1.
    ++k;
    if (!raw.is_array() || raw.size() != std::size_t(kJointCount)) {
      fail(QStringLiteral("第 ") + frameText(k) + QStringLiteral(" 个轨迹点必须包含 6 个关节值"));
    }
    std::vector<double> frame;
    frame.reserve(kJointCount);
    for (const ordered_json& v : raw) {
      const std::optional<double> value = radiansValue(v);
      if (!value || !std::isfinite(*value)) fail(QStringLiteral("第 ") + frameText(k) + QStringLiteral(" 个轨迹点包含无效关节值"));
      frame.push_back(*value);
    }
    checkLimits(k, frame);
    frames->push_back(std::move(frame));
  }
  return frames;
}

// Keeps the checks and messages of the JSON overload in the same order; a change to one belongs in
// the other too.
JointFramesPtr parseJointTrajectoryPoints(const JointFrames& points) {
  if (points.empty()) fail(QStringLiteral("轨迹必须包含至少一个轨迹点"));
  if (points.size() > std::size_t(kJointTrajectoryMaxFrames)) fail(QStringLiteral("轨迹点数量超过安全上限"));
  std::size_t k = 0;
  for (const auto& frame : points) {
    ++k;
    if (frame.size() != std::size_t(kJointCount)) {
      fail(QStringLiteral("第 ") + frameText(k) + QStringLiteral(" 个轨迹点必须包含 6 个关节值"));
    }
    for (const double v : frame) {
      if (!std::isfinite(v)) fail(QStringLiteral("第 ") + frameText(k) + QStringLiteral(" 个轨迹点包含无效关节值"));
    }
    checkLimits(k, frame);
  }
  // Copied only after every frame has passed, so later changes to the caller's vector do not reach
  // the shared frames.
  return std::make_shared<const JointFrames>(points);
}

JointFramesPtr parseJointTrajectoryDocument(const ordered_json& document) {
  if (!document.is_object()) fail(QStringLiteral("轨迹文件必须包含单位和轨迹点"));
  const ordered_json* units = platform::findKey(document, "units");
  const ordered_json* time = units ? platform::findKey(*units, "time") : nullptr;
  const ordered_json* angle = units ? platform::findKey(*units, "angle") : nullptr;
  const bool timeOk = time && time->is_string() && time->get<std::string>() == "s";
  const bool rad = angle && angle->is_string() && angle->get<std::string>() == "rad";
  const bool deg = angle && angle->is_string() && angle->get<std::string>() == "deg";
  // A missing unit is refused and not assumed, because the limits could not reveal a wrong guess:
  // 1.5 for J5 is in range both as degrees and as radians (about 86 degrees).
  if (!units || !units->is_object() || !timeOk || !(rad || deg)) {
    fail(QStringLiteral("轨迹缺少明确单位；请声明 angle 为 rad/deg、time 为 s"));
  }
  static const ordered_json kMissing;  // null: not an array
  const ordered_json* points = platform::findKey(document, "points");
  // Both arms are const lvalues, so the points are passed without a copy. Missing points arrive as
  // null and fail the array test there.
  if (rad) return parseJointTrajectoryPoints(points ? *points : kMissing);

  if (!points || !points->is_array() || points->empty() || points->size() > std::size_t(kJointTrajectoryMaxFrames)) {
    fail(QStringLiteral("轨迹点数量无效"));
  }
  JointFrames radians;
  radians.reserve(points->size());
  for (const ordered_json& raw : *points) {
    if (!raw.is_array() || raw.size() != std::size_t(kJointCount)) fail(QStringLiteral("每个轨迹点必须包含 6 个关节值"));
    std::vector<double> frame;
    frame.reserve(kJointCount);
    for (const ordered_json& v : raw) {
      // Only JSON numbers count here: the string "90" is refused, although the radian route reads
      // numeric strings.
      if (!v.is_number() || !std::isfinite(v.get<double>())) fail(QStringLiteral("轨迹包含无效关节值"));
      // The limit check multiplies by the same constant, so a value exactly on a limit, such as 90
      // for J5, gives the identical double and passes.
      frame.push_back(v.get<double>() * kDegToRad);
    }
    radians.push_back(std::move(frame));
  }
  // The limits are checked only now, on the converted values.
  return parseJointTrajectoryPoints(radians);
}

ordered_json jointTrajectoryDocumentJson(const QString& name, const JointFrames& points,
                                         std::int64_t createdAtEpochMicros) {
  ordered_json frames = ordered_json::array();
  for (const auto& frame : points) {
    ordered_json values = ordered_json::array();
    for (const double v : frame) values.push_back(v);
    frames.push_back(std::move(values));
  }
  // The units are fixed to radians, so frames imported in degrees are exported in radians.
  return ordered_json{{"name", name.toStdString()},
                      {"created_at", platform::isoLocal(createdAtEpochMicros).toStdString()},
                      {"points", std::move(frames)},
                      {"units", jointTrajectoryUnitsJson()}};
}

}  // namespace core
