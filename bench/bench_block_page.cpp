// One parameter edit on the block page of a program of 1,000 and of 10,000 blocks: the properties
// panel's new block handed to _updateBlock, up to the canvas painted again. Its floor, measured in
// the same run: a bare QListView of as many rows repainted after one row's dataChanged. The
// canvas redraws only the item of the block that changed, so the edit stays near its floor
// (aim: at most 3x) and 10,000 blocks cost about what 1,000 do (aim: within 1.5x).

#include "bench/bench_pairs.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/blocks/block_programming_widgets.h"
#include "platform/providers/provider_scope.h"

#include <QApplication>
#include <QListView>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using core::Block;
using core::BlockType;
using Json = platform::ordered_json;

core::Program programOf(int blocks) {
  std::vector<Block> list;
  list.reserve(static_cast<std::size_t>(blocks));
  for (int i = 0; i < blocks; ++i) {
    list.emplace_back(QString::number(i + 1), i % 2 == 0 ? BlockType::wait : BlockType::moveJoint);
  }
  return core::Program(QStringLiteral("bench"), QStringLiteral("bench"), QStringLiteral("bench"), std::nullopt, std::move(list));
}

void BM_BlockPageEdit(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  platform::ProviderScope scope;
  QWidget window;
  window.resize(1280, 860);
  auto* page = new BlockProgrammingScreen(scope.container(), programOf(count), &window);
  page->setGeometry(window.rect());
  window.show();
  QApplication::processEvents();
  page->state().select(0);
  QApplication::processEvents();
  const Block first = page->state().program().blocks()[0];
  const Block slower = first.copyWith(Json{{"seconds", 2.5}});
  const Block faster = first.copyWith(Json{{"seconds", 1.5}});
  bool flip = false;
  for (auto _ : state) {
    page->state()._updateBlock(0, flip ? faster : slower);
    page->canvas()->repaint();
    flip = !flip;
  }
  if (page->canvas()->itemAt(0)->block() != (flip ? slower : faster)) state.SkipWithError("the canvas missed the edit");
  state.SetLabel(std::to_string(count) + " blocks");
}
BENCHMARK(BM_BlockPageEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FloorListView(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  QStringList rows;
  for (int i = 0; i < count; ++i) rows << QStringLiteral("等待延时  1.0秒 %1").arg(i);
  QStringListModel model(rows);
  QListView view;
  view.resize(680, 720);
  view.setModel(&model);
  view.show();
  QApplication::processEvents();
  bool flip = false;
  for (auto _ : state) {
    model.setData(model.index(0), flip ? QStringLiteral("等待延时  1.5秒") : QStringLiteral("等待延时  2.5秒"));
    view.viewport()->repaint();
    flip = !flip;
  }
}
BENCHMARK(BM_FloorListView)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return bench::detail::runAndPrint(argc, argv, [](const std::map<std::string, double>&) {
    return std::vector<std::pair<std::string, std::string>>{
        {"BM_BlockPageEdit/1000", "BM_FloorListView/1000"},
        {"BM_BlockPageEdit/10000", "BM_FloorListView/10000"},
        {"BM_BlockPageEdit/10000", "BM_BlockPageEdit/1000"}};
  });
}
