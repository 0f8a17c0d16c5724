// The diagnostics redaction on 1 MB texts: the shapes that made a backtracking matcher take
// seconds (a scheme followed by many "a:" before a late "@"; long runs of secret words) or the
// scanner quadratic (long plain keys before values that run to the text's end), an ordinary
// log-like text and a private-key block, each beside a plain copy of the same text.
// Counters: redaction and copy time per text in milliseconds, and their ratio.

#include "core/utils/diagnostics/gui_diagnostics_redaction.h"

#include <QString>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr qsizetype kSize = 1 << 20;

QString repeatedTo(const QString& piece, const QString& head = {}, const QString& tail = {}) {
  QString text = head;
  while (text.size() + piece.size() + tail.size() <= kSize) text += piece;
  return text + tail;
}

double copyMillis(const QString& text) {
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    QString copy(text.constData(), text.size());
    benchmark::DoNotOptimize(copy);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void redactText(benchmark::State& state, const QString& text) {
  const double copy = copyMillis(text);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(core::GuiDiagnosticsRedaction::text(text));
  const double redact =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["redact_ms"] = redact;
  state.counters["copy_ms"] = copy;
  state.counters["x_copy"] = redact / copy;
}

void BM_SchemeWithManyColonsThenAt(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("a:"), QStringLiteral("ws://"), QStringLiteral("@host"));
  redactText(state, text);
}
BENCHMARK(BM_SchemeWithManyColonsThenAt)->Unit(benchmark::kMillisecond);

void BM_SchemeWithManyColonsNoAt(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("a:"), QStringLiteral("ws://"));
  redactText(state, text);
}
BENCHMARK(BM_SchemeWithManyColonsNoAt)->Unit(benchmark::kMillisecond);

void BM_RepeatedPassword(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("password"), QStringLiteral(" "));
  redactText(state, text);
}
BENCHMARK(BM_RepeatedPassword)->Unit(benchmark::kMillisecond);

void BM_RepeatedToken(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("token"), QStringLiteral(" "));
  redactText(state, text);
}
BENCHMARK(BM_RepeatedToken)->Unit(benchmark::kMillisecond);

void BM_RepeatedPasswordAssigned(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("password"), QStringLiteral(" "), QStringLiteral("=x"));
  redactText(state, text);
}
BENCHMARK(BM_RepeatedPasswordAssigned)->Unit(benchmark::kMillisecond);

void BM_UnclosedPrivateKeys(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"));
  redactText(state, text);
}
BENCHMARK(BM_UnclosedPrivateKeys)->Unit(benchmark::kMillisecond);

// Runs of key characters without a secret word, each followed by "=" and a value that reaches
// the text's end; and compact JSON whose long plain keys each open a nested object.
void BM_LongPlainKeysAssigned(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("xxxxxxxxxxxxxx="));
  redactText(state, text);
}
BENCHMARK(BM_LongPlainKeysAssigned)->Unit(benchmark::kMillisecond);

void BM_CompactJsonWithLongPlainKeys(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral("{\"joint_position_history\":"));
  redactText(state, text);
}
BENCHMARK(BM_CompactJsonWithLongPlainKeys)->Unit(benchmark::kMillisecond);

void BM_LogLikeText(benchmark::State& state) {
  static const QString text = repeatedTo(QStringLiteral(
      "2026-12-14T07:52:29Z link ws://10.0.0.7:8888 token=abc123 state_seq=42 Bearer xyz 关节 position=0.25\n"));
  redactText(state, text);
}
BENCHMARK(BM_LogLikeText)->Unit(benchmark::kMillisecond);

// The console output, and each text's redaction and copy times by name.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto redact = run.counters.find("redact_ms");
      const auto copy = run.counters.find("copy_ms");
      if (redact != run.counters.end() && copy != run.counters.end()) {
        times.emplace_back(run.benchmark_name(), std::pair{redact->second.value, copy->second.value});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-40s %14s %14s %8s\n", "1 MB text", "redaction ms", "plain copy ms", "ratio");
  for (const auto& [name, time] : reporter.times) {
    const auto& [redact, copy] = time;
    std::printf("%-40s %14.3f %14.3f %7.1fx\n", name.c_str(), redact, copy, copy > 0 ? redact / copy : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
