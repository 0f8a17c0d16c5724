// Reading a workstation plugin catalog at its 1 MiB cap, in the two shapes that stress the
// reader: one entry with about 60,000 environment variables, and about 2,500 small packages;
// each beside the floor of decodeJson of the same bytes, measured in the same run with the ratio
// (aim: at most 3x, and linear: the catalog service reads on a worker, so the event loop never
// waits for it).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_pairs.h"
#include "core/models/workstation/workstation_plugin.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

namespace {

constexpr std::size_t kCap = 1'048'576;

std::string manifest(const std::string& id, const std::string& environment) {
  return R"({"pluginId": ")" + id + R"(", "name": "n", "version": "1.0.0", "description": "d",)"
         R"( "category": "native_helper", "platforms": {"linux": {"localDirectory": "/opt/)" + id + R"(",)"
         R"( "entry": {"command": "run", "healthUrl": "http://127.0.0.1:9/h", "environment": {)" + environment + "}}}}}";
}

const std::string& manyVariables() {
  static const std::string text = [] {
    std::string variables;
    for (int i = 0; variables.size() < kCap - 400; ++i) {
      variables += (i == 0 ? "\"V" : ",\"V") + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    }
    return R"({"plugins": [)" + manifest("many", variables) + "]}";
  }();
  return text;
}

const std::string& manyPackages() {
  static const std::string text = [] {
    std::string plugins;
    for (int i = 0;; ++i) {
      const std::string next = manifest("p" + std::to_string(i), R"("A": "1")");
      if (plugins.size() + next.size() + 32 > kCap) break;
      plugins += (i == 0 ? "" : ",") + next;
    }
    return R"({"plugins": [)" + plugins + "]}";
  }();
  return text;
}

void readCatalog(benchmark::State& state, const std::string& text) {
  std::size_t plugins = 0;
  for (auto _ : state) {
    const core::WorkstationPluginCatalog catalog = core::WorkstationPluginCatalog::fromJson(platform::decodeJson(text));
    plugins = catalog.plugins.size();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["plugins"] = static_cast<double>(plugins);
}

void decodeOnly(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    const platform::ordered_json document = platform::decodeJson(text);
    benchmark::DoNotOptimize(&document);
  }
}

void BM_CatalogManyVariables(benchmark::State& state) { readCatalog(state, manyVariables()); }
void BM_FloorDecodeManyVariables(benchmark::State& state) { decodeOnly(state, manyVariables()); }
void BM_CatalogManyPackages(benchmark::State& state) { readCatalog(state, manyPackages()); }
void BM_FloorDecodeManyPackages(benchmark::State& state) { decodeOnly(state, manyPackages()); }
BENCHMARK(BM_CatalogManyVariables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorDecodeManyVariables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogManyPackages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorDecodeManyPackages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithFloors(argc, argv, {{"BM_CatalogManyVariables", "BM_FloorDecodeManyVariables"},
                                           {"BM_CatalogManyPackages", "BM_FloorDecodeManyPackages"}});
}
