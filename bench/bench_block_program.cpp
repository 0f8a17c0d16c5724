// A block program file at the block cap (10,000 blocks of every type, about 2 MB): reading it
// beside the JSON decoding alone, and writing it beside the JSON library's own dump of the tree
// the program writes. The program writes its text without building that tree, into a string
// sized for it up front, so the write may come out below its floor.

#include "bench/bench_pairs.h"
#include "core/models/block_program.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QString>

#include <string>
#include <vector>

namespace {

using core::Block;
using core::BlockType;
using platform::ordered_json;

core::Program programAtTheCap() {
  std::vector<Block> blocks;
  blocks.reserve(core::kProgramMaxBlocks);
  for (int i = 0; i < core::kProgramMaxBlocks; ++i) {
    const QString id = QStringLiteral("block-%1-0f3c9a7e").arg(i);
    const double f = (i % 97) / 97.0;
    switch (i % 9) {
      case 0:
        blocks.emplace_back(id, BlockType::moveJoint, ordered_json{{"jointId", 1 + i % 6}, {"position", f - 0.5}});
        break;
      case 1:
        blocks.emplace_back(id, BlockType::moveToPose,
                            ordered_json{{"x", 0.2 + f * 0.1}, {"y", -0.1 + f * 0.05}, {"z", 0.25},
                                         {"qw", 0.7071067811865476}, {"qx", 0.0}, {"qy", 0.7071067811865476},
                                         {"qz", 0.0}, {"planMode", i % 2 == 0 ? "joint" : "cartesian"}});
        break;
      case 2:
        blocks.emplace_back(id, BlockType::gripper, ordered_json{{"position", f}});
        break;
      case 3:
        blocks.emplace_back(id, BlockType::wait, ordered_json{{"seconds", f * 2}});
        break;
      case 4:
        blocks.emplace_back(id, BlockType::moveJoint,
                            ordered_json{{"allJoints", {{"1", f}, {"2", -f}, {"3", f / 2}, {"4", 0.1}, {"5", -0.2}, {"6", 0.3}}}});
        break;
      case 5:
        blocks.emplace_back(id, BlockType::setSpeed, ordered_json{{"mode", i % 2 == 0 ? "safe" : "sport"}});
        break;
      case 6:
        blocks.emplace_back(id, BlockType::playTrajectory,
                            ordered_json{{"trajectoryName", "取放轨迹 " + std::to_string(i)}, {"trajectoryIndex", i % 50}});
        break;
      case 7:
        blocks.emplace_back(id, i % 2 == 0 ? BlockType::backToZero : BlockType::backToInitial);
        break;
      default:
        blocks.emplace_back(id, BlockType::zeroGravity);
        break;
    }
  }
  return core::Program(QStringLiteral("bench-program"), QStringLiteral("装配线程序"), QStringLiteral("基准"),
                       QStringLiteral("上限大小的程序"), std::move(blocks));
}

const core::Program& program() {
  static const core::Program p = programAtTheCap();
  return p;
}
const std::string& text() {
  static const std::string t = program().serializeUtf8();
  return t;
}

void BM_ProgramDeserialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::Program::deserialize(std::string_view(text())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_ProgramDeserialize)->Unit(benchmark::kMillisecond);

void BM_FloorDecodeJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::decodeJson(std::string_view(text())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text().size()));
}
BENCHMARK(BM_FloorDecodeJson)->Unit(benchmark::kMillisecond);

void BM_ProgramSerialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(program().serializeUtf8());
}
BENCHMARK(BM_ProgramSerialize)->Unit(benchmark::kMillisecond);

void BM_FloorDumpTree(benchmark::State& state) {
  // The tree of the file's content, dumped with the file's settings (compact, non-ASCII as it is,
  // invalid UTF-8 replaced).
  const ordered_json tree = program().toJson();
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}
BENCHMARK(BM_FloorDumpTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("program text: %zu bytes, %zu blocks\n", text().size(), program().blocks().size());
  return bench::runWithFloorGoals(argc, argv, {{"BM_ProgramDeserialize", "BM_FloorDecodeJson"},
                                               {"BM_ProgramSerialize", "BM_FloorDumpTree", 1.5}});
}
