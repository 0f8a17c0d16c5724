// Choosing a file in the desktop open-file dialog (platform/desktop/open_file_dialog.h), beside a
// bare dialog's accept, and the window's longest hold in each.
//
// A window of 1200 × 800 holds the dialog, window-modal over it, as a page's import does. The
// dialog opens in a folder of 240 files of 40 kinds, and the file is chosen by its whole path in
// another folder of as many (typed into the name field, then the accept button), so that the
// dialog reads the chosen file's folder as it returns it, as it did when the window stopped for a
// second on each import. Measured from the accept: the time until the dialog answers, and the
// event loop's longest gap (a 2 ms timer beside it) from the accept until 500 ms after the answer
// (what the window does right after: the dialog's close and deletion, its model's last updates).
// The floor: a bare dialog (a line edit and an OK button, window-modal over the same window)
// accepted the same way. The icon theme is the one the program has on a desktop without one of
// its own (hicolor), as a theme icon looked up per file was what held the window, and the style
// is the program's.
//
// Goal: the longest hold on accept at most 100 ms. It also prints, without a goal, the longest
// hold while the dialog opens and lists its folder.

#include "bench/bench_pairs.h"
#include "bench/bench_peers.h"
#include "bench/bench_smoke.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/async/detach.h"
#include "platform/desktop/file_dialog_folder.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/testing/test_support.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using testing_support::spinFor;
using testing_support::waitUntil;

// Kinds of files a documents folder holds, some the icon theme knows and most it does not.
constexpr const char* kExtensions[] = {"json", "arm",  "ply",  "jsonl", "txt", "log",  "csv", "md",   "pdf", "png",
                                       "jpg",  "svg",  "zip",  "gz",    "tar", "sh",   "py",  "cpp",  "h",   "1",
                                       "man",  "xml",  "html", "css",   "js",  "yaml", "ini", "conf", "stl", "obj",
                                       "glb",  "urdf", "bin",  "hex",   "mp4", "wav",  "doc", "xls",  "ppt", "odt"};

void fill(const QString& folder, int files) {
  QDir().mkpath(folder);
  const int kinds = int(std::size(kExtensions));
  for (int i = 0; i < files; ++i) {
    QFile file(folder + QStringLiteral("/file-%1.%2").arg(i).arg(QLatin1String(kExtensions[i % kinds])));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the folder's files");
    file.write("{\"points\": []}\n");
  }
}

struct Rig {
  QTemporaryDir root;
  QString start;
  QString chosen;
  QWidget window;

  Rig() {
    if (!root.isValid()) throw std::runtime_error("no temporary folder");
    const int files = bench::smokeOr(240, 40);
    start = root.filePath(QStringLiteral("documents"));
    fill(start, files);
    fill(root.filePath(QStringLiteral("exports")), files);
    chosen = root.filePath(QStringLiteral("exports/trajectory.json"));
    QFile file(chosen);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the chosen file");
    file.write("{\"points\": [[0, 0, 0, 0, 0, 0]], \"units\": {\"angle\": \"rad\", \"time\": \"s\"}}\n");
    file.close();
    window.resize(1200, 800);
    window.show();
    if (!waitUntil([&] { return window.isVisible(); }, 10s)) throw std::runtime_error("the window did not show");
  }
};

LazyRig<Rig> theRig;

// The dialog shown now over the window, none when none.
template <typename T>
T* shown(QWidget& window) {
  for (T* dialog : window.findChildren<T*>()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// One measured accept: `open` shows the dialog and sets the flag when it answers, `choose`
// fills in the path and returns the button that accepts it.
template <typename Open, typename Choose>
void measureAccept(benchmark::State& state, Open open, Choose choose) {
  Rig* rig = theRig.get();
  if (rig == nullptr) {
    state.SkipWithError(theRig.failure().c_str());
    return;
  }
  qint64 worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::forgetFileDialogFolder();
    auto answered = std::make_shared<bool>(false);
    open(*rig, answered);
    QAbstractButton* accept = nullptr;
    if (!waitUntil([&] { return (accept = choose(*rig)) != nullptr; }, 20s)) {
      state.SkipWithError("the dialog did not show");
      return;
    }
    // The dialog has listed its folder and read the typed path's, as an operator's pause before
    // the click gives it.
    spinFor(bench::smokeOr(600ms, 200ms));
    StallMonitor stall;
    stall.start();
    state.ResumeTiming();
    accept->click();
    if (!waitUntil([&] { return *answered; }, 20s)) {
      state.SkipWithError("the dialog did not answer");
      return;
    }
    state.PauseTiming();
    spinFor(500ms);
    stall.stop();
    worst = std::max(worst, stall.worstMillis());
    state.ResumeTiming();
  }
  state.counters["hold_ms"] = double(worst);
}

void BM_FileDialogAccept(benchmark::State& state) {
  measureAccept(
      state,
      [](Rig& rig, std::shared_ptr<bool> answered) {
        platform::detach(
            [](QPointer<QWidget> parent, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
              const std::optional<QString> file = co_await platform::desktopOpenFileDialog()->openFile(
                  parent, platform::OpenFileRequest{QStringLiteral("导入轨迹"), {QStringLiteral("json")}});
              if (!file) throw std::runtime_error("the dialog chose nothing");
              *flag = true;
            }(QPointer<QWidget>(&rig.window), answered),
            QStringLiteral("bench open dialog"));
        // It opens where the operator last was: the documents folder.
        if (waitUntil([&] { return shown<QFileDialog>(rig.window) != nullptr; }, 20s)) {
          shown<QFileDialog>(rig.window)->setDirectory(rig.start);
        }
      },
      [](Rig& rig) -> QAbstractButton* {
        QFileDialog* dialog = shown<QFileDialog>(rig.window);
        if (dialog == nullptr) return nullptr;
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("file-dialog.name"));
        auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("file-dialog.accept"));
        if (name == nullptr || accept == nullptr) return nullptr;
        name->setText(rig.chosen);
        return accept;
      });
}

void BM_BareDialogAccept(benchmark::State& state) {
  measureAccept(
      state,
      [](Rig& rig, std::shared_ptr<bool> answered) {
        auto* dialog = new QDialog(&rig.window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        auto* column = new QVBoxLayout(dialog);
        auto* name = new QLineEdit();
        name->setObjectName(QStringLiteral("bare.name"));
        column->addWidget(name);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        column->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        QObject::connect(dialog, &QDialog::finished, dialog, [answered](int) { *answered = true; });
        dialog->resize(820, 520);
        dialog->open();
      },
      [](Rig& rig) -> QAbstractButton* {
        QDialog* dialog = shown<QDialog>(rig.window);
        if (dialog == nullptr) return nullptr;
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("bare.name"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (name == nullptr || buttons == nullptr) return nullptr;
        name->setText(rig.chosen);
        return buttons->button(QDialogButtonBox::Ok);
      });
}

// For comparison, opening: the window's longest hold from the call until the dialog has shown
// and listed the documents folder (600 ms later), cancelled after; the process's first opening
// (which makes what the later ones reuse) apart from the later ones.
void BM_FileDialogOpen(benchmark::State& state) {
  Rig* rig = theRig.get();
  if (rig == nullptr) {
    state.SkipWithError(theRig.failure().c_str());
    return;
  }
  qint64 worst = 0;
  qint64 first = -1;
  for (auto _ : state) {
    state.PauseTiming();
    platform::rememberFileDialogFolder(rig->start + QStringLiteral("/x"));
    auto answered = std::make_shared<bool>(false);
    StallMonitor stall;
    stall.start();
    state.ResumeTiming();
    platform::detach(
        [](QPointer<QWidget> parent, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
          co_await platform::desktopOpenFileDialog()->openFile(
              parent, platform::OpenFileRequest{QStringLiteral("导入轨迹"), {QStringLiteral("json")}});
          *flag = true;
        }(QPointer<QWidget>(&rig->window), answered),
        QStringLiteral("bench open dialog"));
    if (!waitUntil([&] { return shown<QFileDialog>(rig->window) != nullptr; }, 20s)) {
      state.SkipWithError("the dialog did not show");
      return;
    }
    state.PauseTiming();
    spinFor(600ms);
    stall.stop();
    if (first < 0) {
      first = stall.worstMillis();
    } else {
      worst = std::max(worst, stall.worstMillis());
    }
    shown<QFileDialog>(rig->window)->reject();
    waitUntil([&] { return *answered; }, 20s);
    spinFor(100ms);
    state.ResumeTiming();
  }
  state.counters["hold_ms"] = double(worst);
  state.counters["first_hold_ms"] = double(first);
}

BENCHMARK(BM_FileDialogOpen)->Iterations(bench::smokeOr(10, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDialogAccept)->Iterations(bench::smokeOr(10, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDialogAccept)->Iterations(bench::smokeOr(10, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public bench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      benchmark::BenchmarkName name = run.run_name;
      name.iterations.clear();
      for (const char* counter : {"hold_ms", "first_hold_ms"}) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) holds[name.str() + (counter[0] == 'f' ? " first" : "")] = found->second.value;
      }
    }
    RecordingReporter::ReportRuns(runs);
  }
  std::map<std::string, double> holds;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The theme the program has on a desktop that names none, and the program's style.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
  installLumaverilApplicationTheme();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theRig.reset();
  const auto holdOf = [&](const char* name) {
    const auto found = reporter.holds.find(std::string(name) + "/real_time");
    return found == reporter.holds.end() ? -1.0 : found->second;
  };
  const auto found = reporter.holds.find("BM_FileDialogOpen/real_time first");
  if (const double open = holdOf("BM_FileDialogOpen"); open >= 0 && found != reporter.holds.end()) {
    std::printf("\nthe window's longest hold while the file dialog opens and lists its folder: %.0f ms (the process's first: %.0f ms)\n",
                open, found->second);
  }
  const double file = holdOf("BM_FileDialogAccept");
  const double bare = holdOf("BM_BareDialogAccept");
  if (file >= 0 && bare >= 0) {
    std::printf("\nthe window's longest hold on accept: file dialog %.0f ms, bare dialog %.0f ms (goal: file dialog <= 100 ms: %s)\n",
                file, bare, file <= 100 ? "met" : "NOT MET");
  }
  bench::detail::printPairs(reporter.nanos, {{"BM_FileDialogAccept/real_time", "BM_BareDialogAccept/real_time"}});
  return 0;
}
