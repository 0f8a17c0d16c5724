// The hand-eye calibration records read from the runtime's JSON: one table per reader, each row
// the input and either the record it gives (in a short text form) or the exact format error.

#include "core/models/calibration_parse.h"
#include "core/models/hand_eye_calibration_models.h"

#include "model_test_util.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

#include <functional>

using namespace core;
using platform::ordered_json;

namespace {

// A missing value prints as a dash, so a table row can tell it apart from zero or an empty text.
QString opt(const std::optional<QString>& text) { return text ? *text : QStringLiteral("-"); }
template <typename T>
QString opt(const std::optional<T>& value) {
  return value ? QString::number(*value) : QStringLiteral("-");
}
// Overload resolution prefers this plain function to the template for optional booleans. The
// template would print 1 or 0, which looks the same as a number.
QString opt(const std::optional<bool>& value) { return value ? (*value ? QStringLiteral("yes") : QStringLiteral("no")) : QStringLiteral("-"); }

struct Row {
  const char* name;
  ordered_json json;
  std::string expected;  // the record's text form, or the format error's message
};

// Each row through `reader`: the text form of what it read, or the message of its format error.
void runTable(const char* reader, const std::vector<Row>& rows, const std::function<QString(const ordered_json&)>& read) {
  for (const Row& row : rows) {
    std::string outcome;
    // Only format errors count as a table outcome. Any other exception leaves the function, fails
    // the test and keeps the remaining rows from running.
    try {
      // toStdString gives UTF-8, so the non-ASCII texts in the rows are compared byte by byte.
      outcome = read(row.json).toStdString();
    } catch (const platform::FormatException& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, row.expected) << reader << ": " << row.name;
  }
}

// Prints ok and isReady() side by side, because the two can differ: a "starting" control status is
// ok but not ready. The message field is left out, so rows that change it show merely that the
// read does not fail.
QString statusText(const CalibrationRuntimeStatus& s) {
  return QStringLiteral("%1 ok=%2 ready=%3 reason=%4 serial=%5 version=%6")
      .arg(s.status, s.ok ? "1" : "0", s.isReady() ? "1" : "0", opt(s.reason), opt(s.serial), opt(s.version));
}

TEST(HandEyeCalibrationModelsTest, HealthStatus) {
  // The padding around "ready" is deliberate: the status has to be trimmed before isReady() can
  // recognise it.
  const ordered_json base{{"ok", true}, {"status", " ready "}, {"serial", "SN1"}, {"version", "2.0"}, {"message", "hi"}};
  // The health reader takes ok from the JSON and insists on a real boolean, so the text "true"
  // counts as missing. Readiness needs both parts: status "ready" with ok false gives ready=0. The
  // empty object lacks both fields, and its message shows that status is checked first. Optional
  // texts that are blank or not text are treated as absent and raise no error.
  runTable("health",
           {
               {"ready, padded", base, "ready ok=1 ready=1 reason=- serial=SN1 version=2.0"},
               {"not ok", edited(base, {{"ok", false}, {"reason", "warming_up"}}),
                "ready ok=0 ready=0 reason=warming_up serial=SN1 version=2.0"},
               {"ok as text", edited(base, {{"ok", "true"}}), "健康检查缺少 ok"},
               {"no ok", edited(base, {{"ok", kRemove}}), "健康检查缺少 ok"},
               {"empty: status first", ordered_json::object(), "健康检查缺少 calibration status"},
               {"blank status", edited(base, {{"status", "  "}}), "健康检查缺少 calibration status"},
               {"blank optional texts", edited(base, {{"serial", " "}, {"version", 3}, {"message", 5}}),
                "ready ok=1 ready=1 reason=- serial=- version=-"},
           },
           [](const ordered_json& j) { return statusText(CalibrationRuntimeStatus::fromHealthJson(j)); });
}

TEST(HandEyeCalibrationModelsTest, ControlStatus) {
  // The control reader derives ok from the status word instead: "rejected" and "error" give 0,
  // "starting" and "ready" give 1. The "ready" row carries ok false to prove that this field is
  // ignored, the opposite of the health reader. A status that is not text is an error, not
  // converted.
  runTable("control",
           {
               {"rejected", {{"status", "rejected"}, {"reason", "busy"}}, "rejected ok=0 ready=0 reason=busy serial=- version=-"},
               {"error", {{"status", "error"}}, "error ok=0 ready=0 reason=- serial=- version=-"},
               {"starting", {{"status", "starting"}, {"serial", "SN"}}, "starting ok=1 ready=0 reason=- serial=SN version=-"},
               {"ready", {{"status", "ready"}, {"ok", false}}, "ready ok=1 ready=1 reason=- serial=- version=-"},
               {"numeric status", {{"status", 1}}, "控制消息缺少 calibration status"},
           },
           [](const ordered_json& j) { return statusText(CalibrationRuntimeStatus::fromControlJson(j)); });
}

TEST(HandEyeCalibrationModelsTest, Camera) {
  const ordered_json base{{"cameraId", "cam0"}, {"displayName", "末端相机"}, {"backend", "v4l2"}, {"status", "ok"},
                          {"defaultProfileId", "p1"}};
  // The four required texts are checked in the order cameraId, backend, displayName, status. Each
  // order row breaks two neighbours in that sequence, so the message reveals which check ran
  // first. The backend must be present and not blank even though the record does not keep it. An
  // empty defaultProfileId is read as no default instead of failing.
  runTable("camera",
           {
               {"full", base, "cam0 末端相机 p1"},
               {"no default profile", edited(base, {{"defaultProfileId", ""}}), "cam0 末端相机 -"},
               {"blank backend, never kept", edited(base, {{"backend", " "}}), "相机缺少 backend"},
               {"no status", edited(base, {{"status", kRemove}}), "相机缺少 status"},
               {"order: cameraId before backend", edited(base, {{"cameraId", kRemove}, {"backend", kRemove}}), "相机缺少 cameraId"},
               {"order: backend before displayName", edited(base, {{"backend", 1}, {"displayName", kRemove}}), "相机缺少 backend"},
               {"order: displayName before status", edited(base, {{"displayName", kRemove}, {"status", kRemove}}),
                "相机缺少 displayName"},
           },
           [](const ordered_json& j) {
             const auto c = CalibrationCameraInfo::fromJson(j);
             return c.cameraId + ' ' + c.displayName + ' ' + opt(c.defaultProfileId);
           });
}

TEST(HandEyeCalibrationModelsTest, Profile) {
  // One entry is numeric text, so the "full" row also covers matrix entries that arrive as
  // strings.
  const ordered_json matrix = ordered_json::array({ordered_json::array({600, 0, "320.5"}), ordered_json::array({0, 600, 240}),
                                                   ordered_json::array({0, 0, 1})});
  const ordered_json base{{"profileId", "p1"},    {"cameraId", "cam0"},   {"imageWidth", 640}, {"imageHeight", "480"},
                          {"cameraMatrix", matrix}, {"distCoeffs", {0.1, "-0.2", 0}}, {"source", "factory"}};
  // A row that is too long must be refused, not cut to three entries.
  ordered_json longRow = matrix;
  longRow[1] = ordered_json::array({0, 600, 240, 1});
  ordered_json badEntry = matrix;
  badEntry[2][2] = "one";
  // A missing, null or object distCoeffs is tolerated, but a list holding something that is not a
  // number is an error. A width of 640.7 is cut and accepted, whereas the text "640.5" is refused,
  // because numeric text must be a whole number. The refusal uses the same message as a missing
  // field. A matrix has two distinct errors, one for its shape and one for an entry. The order
  // rows show cameraId checked before imageWidth, imageHeight before the matrix, and the matrix
  // before distCoeffs.
  runTable("profile",
           {
               {"full, numeric text entry", base, "p1 cam0 factory"},
               {"no distCoeffs", edited(base, {{"distCoeffs", kRemove}, {"source", kRemove}}), "p1 cam0 -"},
               {"null distCoeffs", edited(base, {{"distCoeffs", nullptr}}), "p1 cam0 factory"},
               {"object distCoeffs", edited(base, {{"distCoeffs", {{"k1", 1}}}}), "p1 cam0 factory"},
               {"text in distCoeffs", edited(base, {{"distCoeffs", {"a"}}}), "distCoeffs 格式错误"},
               {"a row of four", edited(base, {{"cameraMatrix", longRow}}), "cameraMatrix 必须是 3x3"},
               {"two rows", edited(base, {{"cameraMatrix", {matrix[0], matrix[1]}}}), "cameraMatrix 必须是 3x3"},
               {"no matrix", edited(base, {{"cameraMatrix", kRemove}}), "cameraMatrix 必须是 3x3"},
               {"bad entry", edited(base, {{"cameraMatrix", badEntry}}), "cameraMatrix 数值非法"},
               {"width as real is cut", edited(base, {{"imageWidth", 640.7}}), "p1 cam0 factory"},
               {"width as real text", edited(base, {{"imageWidth", "640.5"}}), "profile 缺少 imageWidth"},
               {"order: height before matrix", edited(base, {{"imageHeight", kRemove}, {"cameraMatrix", 1}}),
                "profile 缺少 imageHeight"},
               {"order: matrix before distCoeffs", edited(base, {{"cameraMatrix", badEntry}, {"distCoeffs", {"a"}}}),
                "cameraMatrix 数值非法"},
               {"order: cameraId before width", edited(base, {{"cameraId", " "}, {"imageWidth", kRemove}}),
                "profile 缺少 cameraId"},
           },
           [](const ordered_json& j) {
             const auto p = CalibrationProfile::fromJson(j);
             // Sizes and coefficients are not printed, so the rows that vary them prove acceptance
             // or refusal, not the stored numbers.
             return p.profileId + ' ' + p.cameraId + ' ' + opt(p.source);
           });
}

TEST(HandEyeCalibrationModelsTest, Board) {
  const ordered_json base{{"boardId", "charuco_7x5"}, {"dictionary", "DICT_5X5_100"}, {"squaresX", 7},
                          {"squaresY", 5},            {"squareLengthMm", 30},          {"markerLengthMm", "22.5"}};
  // Whole numbers may come as integers, reals or integer text, and must fit a signed 64-bit value.
  // Reals are cut toward zero, so 7.9 gives 7 and -5.9 gives -5; the reader does not refuse
  // negative counts. The accepted range for reals runs from -2^63 inclusive to 2^63 exclusive. The
  // largest 64-bit integer rounds up to 2^63 as a double, so comparing against it with "less or
  // equal" would let an overflowing value through. The row 9223372036854774784 is 2^63 - 1024, the
  // last double that fits.
  runTable("board",
           {
               {"full", base, "charuco_7x5 7x5"},
               {"real cut toward zero", edited(base, {{"squaresX", 7.9}, {"squaresY", -5.9}}), "charuco_7x5 7x-5"},
               {"integer text", edited(base, {{"squaresX", " 7 "}}), "charuco_7x5 7x5"},
               {"real text", edited(base, {{"squaresX", "7.5"}}), "board 缺少 squaresX"},
               {"real beyond 64 bits", edited(base, {{"squaresX", 1e19}}), "board 缺少 squaresX"},
               {"real below 64 bits", edited(base, {{"squaresY", -1e300}}), "board 缺少 squaresY"},
               {"integer beyond 64 bits", edited(base, {{"squaresY", 18446744073709551615ull}}), "board 缺少 squaresY"},
               {"integer text beyond 64 bits", edited(base, {{"squaresY", "9223372036854775808"}}), "board 缺少 squaresY"},
               {"largest real below 2^63", edited(base, {{"squaresX", 9223372036854774784.0}}),
                "charuco_7x5 9223372036854774784x5"},
               {"-2^63", edited(base, {{"squaresX", -9223372036854775808.0}}), "charuco_7x5 -9223372036854775808x5"},
               {"no dictionary", edited(base, {{"dictionary", kRemove}}), "board 缺少 dictionary"},
               {"square length text", edited(base, {{"squareLengthMm", "wide"}}), "board 缺少 squareLengthMm"},
               {"no marker length", edited(base, {{"markerLengthMm", kRemove}}), "board 缺少 markerLengthMm"},
               {"order: dictionary before squaresX", edited(base, {{"dictionary", kRemove}, {"squaresX", kRemove}}),
                "board 缺少 dictionary"},
               {"order: squaresY before lengths", edited(base, {{"squaresY", true}, {"squareLengthMm", kRemove}}),
                "board 缺少 squaresY"},
           },
           [](const ordered_json& j) {
             const auto b = CalibrationBoardPreset::fromJson(j);
             // The counts are printed in full so that the rows at the 64-bit limits expose any
             // loss of precision.
             return b.boardId + ' ' + QString::number(b.squaresX) + 'x' + QString::number(b.squaresY);
           });
}

TEST(HandEyeCalibrationModelsTest, Session) {
  const ordered_json base{{"sessionId", "s1"}, {"status", "sampling"}, {"acceptedSamples", 3},
                          {"rejectedSamples", "1"}, {"startedAt", "2026-12-15T08:00:01.5Z"}};
  // Counts here are lenient: missing, unreadable or NaN values become 0, where the board reader
  // would throw. An unreadable start time, or one given as a number, leaves startedAt empty. The
  // two identifying texts stay required, and sessionId is checked before status, since the row
  // lacking both names sessionId.
  runTable("session",
           {
               {"full", base, "s1 sampling 3/1 2026-12-15T08:00:01.500Z"},
               {"zone offset", edited(base, {{"startedAt", "2026-12-15T10:00:00+02:00"}}), "s1 sampling 3/1 2026-12-15T08:00:00.000Z"},
               {"no counts", edited(base, {{"acceptedSamples", kRemove}, {"rejectedSamples", kRemove}}),
                "s1 sampling 0/0 2026-12-15T08:00:01.500Z"},
               {"unreadable counts", edited(base, {{"acceptedSamples", "many"}, {"rejectedSamples", std::nan("")}}),
                "s1 sampling 0/0 2026-12-15T08:00:01.500Z"},
               {"startedAt no date", edited(base, {{"startedAt", "yesterday"}}), "s1 sampling 3/1 -"},
               {"startedAt a number", edited(base, {{"startedAt", 1700000000}}), "s1 sampling 3/1 -"},
               {"no sessionId", edited(base, {{"sessionId", kRemove}, {"status", kRemove}}), "session 缺少 sessionId"},
               {"no status", edited(base, {{"status", nullptr}}), "session 缺少 status"},
           },
           [](const ordered_json& j) {
             const auto s = CalibrationSessionState::fromJson(j);
             // The time is converted to UTC before printing, so the text does not depend on the
             // offset in the input: 10:00 at +02:00 prints as 08:00Z. Milliseconds are printed to
             // keep the fraction, with .5 shown as .500.
             return QStringLiteral("%1 %2 %3/%4 %5")
                 .arg(s.sessionId, s.status)
                 .arg(s.acceptedSamples)
                 .arg(s.rejectedSamples)
                 .arg(s.startedAt ? s.startedAt->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("-"));
           });
}

TEST(HandEyeCalibrationModelsTest, Sample) {
  // The reasons list mixes kinds to fix the clean-up: entries are turned into text and trimmed,
  // and blank ones are dropped. The five entries therefore leave three: "blurry", "null" and "3".
  // A null entry is kept as the word null, not skipped.
  const ordered_json base{{"sampleId", "smp-1"}, {"accepted", true}, {"score", 0.75},
                          {"reasons", {"  blurry ", "", nullptr, 3, "   "}}};
  // A sample must have an id and a real boolean for accepted, with the id checked first. The rest
  // is optional: an unreadable score is left empty, and reasons that are not a list give an empty
  // list.
  runTable("sample",
           {
               {"full", base, "smp-1 yes 0.75 [blurry|null|3]"},
               {"no reasons, score text", edited(base, {{"reasons", kRemove}, {"score", "0.5"}}), "smp-1 yes 0.5 []"},
               {"reasons no list", edited(base, {{"reasons", "blurry"}, {"score", "high"}}), "smp-1 yes - []"},
               {"accepted as text", edited(base, {{"accepted", "true"}}), "sample 缺少 accepted"},
               {"no accepted", edited(base, {{"accepted", kRemove}}), "sample 缺少 accepted"},
               {"order: sampleId first", edited(base, {{"sampleId", kRemove}, {"accepted", 1}}), "sample 缺少 sampleId"},
           },
           [](const ordered_json& j) {
             const auto s = CalibrationSampleSummary::fromJson(j);
             return s.sampleId + ' ' + (s.accepted ? "yes " : "no ") + opt(s.score) + " [" + s.reasons.join('|') + ']';
           });
}

// All six values are printed in a fixed order with a dash for each missing one, so the position in
// the text tells which metric was read. The event table reuses this form.
QString metricsText(const CalibrationPreviewMetrics& m) {
  return QStringList{opt(m.sharpness), opt(m.exposureScore), opt(m.boardDetected), opt(m.detectedCorners),
                     opt(m.poseFreshnessMs), opt(m.message)}
      .join(' ');
}

TEST(HandEyeCalibrationModelsTest, Metrics) {
  // No metric is required, so an empty object is a valid reading. Unusable values become missing,
  // not zero and not an error: boardDetected given as 1, or counts beyond 64 bits. This differs
  // from the session counts, which fall back to 0. Usable reals are still cut, 24.9 giving 24.
  runTable("metrics",
           {
               {"empty", ordered_json::object(), "- - - - - -"},
               {"full", {{"sharpness", 0.8}, {"exposureScore", "0.6"}, {"boardDetected", false}, {"detectedCorners", 24.9},
                         {"poseFreshnessMs", "40"}, {"message", " 移近一点 "}},
                "0.8 0.6 no 24 40 移近一点"},
               {"boardDetected a number", {{"boardDetected", 1}}, "- - - - - -"},
               {"counts beyond 64 bits", {{"detectedCorners", 1e30}, {"poseFreshnessMs", -1e19}}, "- - - - - -"},
           },
           [](const ordered_json& j) { return metricsText(CalibrationPreviewMetrics::fromJson(j)); });
}

TEST(HandEyeCalibrationModelsTest, Event) {
  // The event type decides where data is looked for. A "preview_metrics" event carries its metrics
  // at the top level; a "tick" takes them from a nested object and ignores a top-level sharpness.
  // Accepted and rejected samples may sit at the top or be nested, and a nested sample is read for
  // "progress" as well. An unreadable sample fails the whole event. For a coverage hint, message
  // is used when hint is absent; for a session error, reason is used when errorMessage is absent,
  // and it is then marked as a code.
  runTable("event",
           {
               {"metrics at the top", {{"type", "preview_metrics"}, {"sharpness", 0.8}},
                "preview_metrics m[0.8 - - - - -] s[] h- e-"},
               {"metrics nested", {{"type", "tick"}, {"metrics", {{"boardDetected", true}}}},
                "tick m[- - yes - - -] s[] h- e-"},
               {"metrics not an object", {{"type", "tick"}, {"metrics", 5}, {"sharpness", 0.8}}, "tick m- s[] h- e-"},
               {"sample at the top", {{"type", "sample_rejected"}, {"sampleId", "x"}, {"accepted", false}},
                "sample_rejected m- s[x no] h- e-"},
               {"sample nested", {{"type", "sample_accepted"}, {"sample", {{"sampleId", "y"}, {"accepted", true}}}},
                "sample_accepted m- s[y yes] h- e-"},
               {"sample event without id", {{"type", "sample_accepted"}}, "sample 缺少 sampleId"},
               {"nested sample unreadable", {{"type", "progress"}, {"sample", {{"sampleId", "y"}}}}, "sample 缺少 accepted"},
               {"hint from message", {{"type", "coverage_hint"}, {"message", "x"}}, "coverage_hint m- s[] hx e-"},
               {"hint before message", {{"type", "coverage_hint"}, {"hint", "a"}, {"message", "b"}}, "coverage_hint m- s[] ha e-"},
               {"error from reason", {{"type", "session_error"}, {"reason", "y"}}, "session_error m- s[] h- ey code"},
               {"errorMessage before reason", {{"type", "session_error"}, {"errorMessage", "z"}, {"reason", "y"}},
                "session_error m- s[] h- ez"},
               {"result ready", {{"type", "result_ready"}}, "result_ready m- s[] h- e-"},
               {"no type", {{"sampleId", "x"}}, "runtime event 缺少 type"},
               {"order: type before sample", {{"type", " "}, {"sample", {{"x", 1}}}}, "runtime event 缺少 type"},
           },
           [](const ordered_json& j) {
             const auto e = CalibrationRuntimeEvent::fromJson(j);
             // Builds one compact text: m holds the metrics or a dash, s[] is empty without a
             // sample, and the hint and error follow their letters directly. So "hx" is the hint
             // x, and "ey code" is the error y with errorIsCode set.
             return e.type + " m" + (e.metrics ? '[' + metricsText(*e.metrics) + ']' : QStringLiteral("-")) + " s[" +
                    (e.sample ? e.sample->sampleId + (e.sample->accepted ? " yes" : " no") : QString()) + "] h" +
                    opt(e.hint) + " e" + opt(e.error) + (e.errorIsCode ? " code" : "");
           });
}

TEST(HandEyeCalibrationModelsTest, Result) {
  const ordered_json identity = ordered_json::array({ordered_json::array({1, 0, 0, 0}), ordered_json::array({0, 1, 0, 0}),
                                                     ordered_json::array({0, 0, 1, 0}), ordered_json::array({0, 0, 0, 1})});
  // The fractional sampleCount is deliberate: 12.6 must be cut to 12, not rounded to 13.
  const ordered_json base{{"resultId", "r1"}, {"sessionId", "s1"}, {"gripperToCameraMatrix", identity},
                          {"sampleCount", 12.6}, {"status", "applied"}};
  ordered_json badEntry = identity;
  badEntry[0][1] = "abc";
  // Only resultId is required, as the "bare" row shows: a missing matrix is left empty and a
  // missing count is 0. A count beyond 64 bits also becomes 0. A matrix that is present must be
  // well formed, and its errors surface after the resultId check, as the last row proves by
  // breaking both.
  runTable("result",
           {
               {"bare", {{"resultId", "r1"}}, "r1 no-matrix 0"},
               {"real count cut", base, "r1 matrix 12"},
               {"count beyond 64 bits", edited(base, {{"sampleCount", 1e20}}), "r1 matrix 0"},
               {"three rows", edited(base, {{"gripperToCameraMatrix", {identity[0], identity[1], identity[2]}}}),
                "gripperToCameraMatrix 必须是 4x4"},
               {"entry abc", edited(base, {{"gripperToCameraMatrix", badEntry}}), "gripperToCameraMatrix 数值非法"},
               {"order: resultId first", edited(base, {{"resultId", kRemove}, {"gripperToCameraMatrix", badEntry}}),
                "result 缺少 resultId"},
           },
           [](const ordered_json& j) {
             const auto r = CalibrationResult::fromJson(j);
             // Prints whether a matrix was read, not its entries, which CalibrationResultTest
             // checks by value.
             return r.resultId + (r.gripperToCameraMatrix ? " matrix " : " no-matrix ") + QString::number(r.sampleCount);
           });
}

}  // namespace
