// Decoding of link frames: a state frame recorded from the simulated controller (a "state_frame"
// wrapper around a full arm state of about 2 KB) through the state stream's decode, beside its
// floors: the fast parser's own parse of the wrapper and of the state, and two parses of the
// frame by the JSON library that builds trees. Also the state's whole map for a reader that asks
// for it, and the pong test.

#include "bench/bench_pairs.h"
#include "bench/recorded_state_frame.h"
#include "core/communication/robot_frames.h"
#include "core/communication/robot_state_frame.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

using platform::ordered_json;

const QString& frame() { return bench_support::recordedStillArmFrame(); }

// The link's path for one incoming text frame: acceptance, then the state stream's decode, which
// leaves every member readable in place.
void BM_DecodeStateFrame(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    std::optional<QString> accepted = core::decodeRobotTransportFrame(text);
    core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(*accepted);
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["frame_bytes"] = double(text.toUtf8().size());
}
BENCHMARK(BM_DecodeStateFrame);

// The same, then the members the state listener reads per frame.
void BM_DecodeStateFrameAndReadJoints(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(text);
    double sum = 0.0;
    for (const platform::FastJsonValue joint : decoded->member("joints")) sum += joint.find("position").number();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DecodeStateFrameAndReadJoints);

// The whole map, as a reader that asks for it gets it.
void BM_DecodeStateFrameWholeMap(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    core::RobotStateMap map = core::mapRobotStateFrame(text);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_DecodeStateFrameWholeMap);

// Floor: the fast parser alone on the wrapper and then on the state it carries, from UTF-8.
void BM_FastParserOuterAndInner(benchmark::State& state) {
  const std::string bytes = frame().toStdString();
  simdjson::dom::parser outerParser;
  simdjson::dom::parser innerParser;
  for (auto _ : state) {
    simdjson::dom::element outer;
    if (outerParser.parse(bytes).get(outer) != simdjson::SUCCESS) state.SkipWithError("outer");
    std::string_view inner;
    if (outer["frame"].get(inner) != simdjson::SUCCESS) state.SkipWithError("frame");
    simdjson::dom::element document;
    if (innerParser.parse(inner.data(), inner.size()).get(document) != simdjson::SUCCESS) state.SkipWithError("inner");
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_FastParserOuterAndInner);

// Floor: the frame parsed twice by the tree-building library, from UTF-8.
void BM_TreeParseTwice(benchmark::State& state) {
  const std::string bytes = frame().toStdString();
  for (auto _ : state) {
    ordered_json a = ordered_json::parse(bytes);
    ordered_json b = ordered_json::parse(bytes);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_TreeParseTwice);

// The pong test of the heartbeat on an ordinary state frame: no JSON decode at all.
void BM_PongTestOnStateFrame(benchmark::State& state) {
  const QString& text = frame();
  for (auto _ : state) {
    std::optional<qint64> pong = core::robotPongTimestamp(text);
    benchmark::DoNotOptimize(pong);
  }
}
BENCHMARK(BM_PongTestOnStateFrame);

// A real pong through the decode.
void BM_DecodePongFrame(benchmark::State& state) {
  const QString pong = QStringLiteral(R"({"type":"pong","timestamp":1765699200123})");
  for (auto _ : state) {
    core::RobotStateFramePtr decoded = core::RobotStateFrame::decode(pong);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodePongFrame);

}  // namespace

int main(int argc, char** argv) {
  const int status = bench::runWithFloors(argc, argv,
                                          {{"BM_DecodeStateFrame", "BM_FastParserOuterAndInner"},
                                           {"BM_DecodeStateFrameAndReadJoints", "BM_FastParserOuterAndInner"},
                                           {"BM_DecodeStateFrameWholeMap", "BM_FastParserOuterAndInner"},
                                           {"BM_DecodeStateFrame", "BM_TreeParseTwice"},
                                           {"BM_DecodeStateFrameWholeMap", "BM_TreeParseTwice"}});
  std::printf("aim: decode at most 3x the fast parser's own parse, at most 0.3x two tree parses\n");
  return status;
}
