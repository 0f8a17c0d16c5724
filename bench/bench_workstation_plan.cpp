// A plan reply of the workstation service at the 2 MiB reply cap (hundreds of candidates, each
// with its eight poses) decoded and read into the assembly models, beside the floor: the same
// bytes parsed by the project's JSON decoder alone. The whole reading should stay within 1.5× of
// the bare parse.

#include "bench/bench_pairs.h"
#include "core/services/workstation/assembly_service.h"
#include "core/services/workstation/assembly_service_models.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/text/json_decode.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

using platform::ordered_json;

ordered_json pose(int seed) {
  const double a = seed * 0.017;
  const double c = std::cos(a), s = std::sin(a);
  const double x = 0.2 + 0.001 * (seed % 97), y = -0.1 + 0.002 * (seed % 53), z = 0.05 + 0.0005 * (seed % 31);
  return ordered_json{{"matrix", {{0.0, -s, c, x}, {0.0, c, s, y}, {-1.0, 0.0, 0.0, z}, {0.0, 0.0, 0.0, 1.0}}},
                      {"translationXyz", {x, y, z}}};
}

// The index picks the variant, and accepted, rejectReasons and ikReachable must agree on it:
// multiples of 3 are rejected with one reason. Index 5 gives top_1, 180 degrees, accepted.
ordered_json candidate(int index) {
  ordered_json json{{"graspFrameId", "top_" + std::to_string(index % 4)},
                    {"graspFrameLabel", "顶部夹取 " + std::to_string(index % 4)},
                    {"symmetryDeg", (index % 2) * 180.0},
                    {"accepted", index % 3 != 0},
                    {"rejectReasons", index % 3 == 0 ? ordered_json::array({"ik_unreachable:placePose"}) : ordered_json::array()},
                    {"score", 0.5 + 0.0001 * index},
                    {"ikReachable", index % 3 != 0},
                    {"ikError", 0.00012 * (index % 7)},
                    {"gripperWidthMm", 60.0 + index % 10}};
  for (const char* name : {"graspPose", "graspPointPose", "pregraspPose", "liftPose", "preplacePose", "placePose",
                           "insertionPose", "retreatPose"}) {
    // The name's length shifts the seed, so graspPose of candidate 1 uses 8 + 9 = 17 and its x is
    // 0.217. Names of equal length, such as graspPose and placePose, get the same pose.
    json[name] = pose(index * 8 + static_cast<int>(std::string(name).size()));
  }
  return json;
}

// In these brace lists a list made up of string-keyed pairs becomes an object and any other an
// array, so the four step names of the sequence stay an array.
ordered_json process() {
  return ordered_json{{"processId", "gear_housing_insert"}, {"displayName", "齿轮壳体装入底座"},
                      {"fixtureFrameInBase", pose(1)}, {"targetObjectPoseInFixture", pose(2)},
                      {"pregraspDistanceMm", 60.0}, {"liftDistanceMm", 80.0}, {"preplaceDistanceMm", 70.0},
                      {"insertionDistanceMm", 20.0}, {"placeRetreatDistanceMm", 60.0},
                      {"insertionAxisLocal", {0.0, 0.0, -1.0}}, {"sequence", {"pregrasp", "grasp", "lift", "place"}}};
}

// The reply's bytes: as many candidates as fit under the cap.
const QByteArray& planReply() {
  // Built once, on the first call, so both benchmarks read identical bytes.
  static const QByteArray bytes = [] {
    ordered_json reply{{"sessionId", "SN-1_0001"}, {"partId", "gear_housing"}, {"processId", "gear_housing_insert"},
                       {"cameraSource", "wrist"}, {"sequence", {"pregrasp", "grasp"}}, {"objectPose", pose(3)},
                       {"targetObjectPose", pose(4)}, {"alternativePlans", ordered_json::array()}};
    // Kept apart so that its size is reserved before candidates fill the rest. Candidate 1 is
    // selected because 1 is not a multiple of 3.
    const ordered_json tail{{"selectedPlan", candidate(1)},
                            {"rejectSummary", {{"ik_unreachable", 120}}},
                            {"framesForVisualization", {{"fixture", pose(5)}}},
                            {"part", {{"partId", "gear_housing"}, {"displayName", "齿轮壳体"}, {"collisionPaddingMm", 3.0}}},
                            {"process", process()},
                            {"placePoseOverrideApplied", false}};
    std::size_t tailBytes = tail.dump().size();
    // Slightly high, never low: joining the two objects drops two braces and adds one comma, and
    // the first candidate needs no comma though one is counted. The finished text is therefore two
    // bytes shorter than the final sum.
    std::size_t size = reply.dump().size() + tailBytes;
    for (int i = 0;; ++i) {
      ordered_json next = candidate(i);
      const std::size_t more = next.dump().size() + 1;
      // The first candidate that does not fit ends the list, leaving less than one candidate's
      // room.
      if (size + more > static_cast<std::size_t>(core::kWorkstationReplyByteLimit)) break;
      size += more;
      reply["alternativePlans"].push_back(std::move(next));
    }
    for (const auto& [key, value] : tail.items()) reply[key] = value;
    const std::string text = reply.dump();
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
  }();
  return bytes;
}

void BM_ReadPlanReply(benchmark::State& state) {
  core::HttpResponse response;
  response.statusCode = 200;
  // Filled before the loop, so building the reply is not timed.
  response.body = planReply();
  std::size_t candidates = 0;
  for (auto _ : state) {
    // The plan lives inside the loop body, so freeing it is timed too, as freeing the parsed
    // object is in the floor.
    const core::AssemblyProcessPlanResult plan =
        core::AssemblyProcessPlanResult::fromJson(core::_decodeObject(response, core::AssemblyService::texts()));
    candidates = plan.alternativePlans.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["bytes"] = double(planReply().size());
  state.counters["candidates"] = double(candidates);
}
BENCHMARK(BM_ReadPlanReply)->Unit(benchmark::kMillisecond);

void BM_FloorDecodeJson(benchmark::State& state) {
  const QByteArray& bytes = planReply();
  for (auto _ : state) {
    std::optional<ordered_json> object =
        platform::tryDecodeJsonObject(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_FloorDecodeJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Measured name first, floor second. These are plain strings, so a renamed benchmark must be
  // renamed here as well.
  return bench::runWithFloors(argc, argv, {{"BM_ReadPlanReply", "BM_FloorDecodeJson"}});
}
