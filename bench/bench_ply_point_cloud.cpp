// Workstation-sized point clouds: 3,000,000 and 5,000,000 points of float x, y, z and byte red,
// green, blue in one binary little-endian PLY each (about 45 and 75 MB), written once and read warm.
// - The loader's worker part (read, decode into display-frame arrays, box and sphere) beside
//   the floor: read the file and copy its vertex block into one float array.
// - PCL's PLY reader and Open3D's point-cloud reader on the same file, when this build found them.
// - File to first drawn frame: the point-cloud view as a page embeds it (960 × 540, offscreen, the
//   machine's GL ES, llvmpipe) given the file as its scene, until a frame with the cloud in it is
//   drawn, beside the loader alone (the whole file into a geometry). As in the application, the
//   graphics driver is started when the program starts (tessel_angle::startDefaultDisplay), and
//   as on the grasp page, the view exists without a scene before the first load, so the
//   process's first load also sets its 3D host up (GL context, first frames). Counters of the
//   same runs: the time until the whole cloud is drawn ("full_ms"), the longest gap between the
//   ticks of a 1 ms timer on the UI event loop while it loads ("stall_ms"), the same for the
//   process's first load alone ("stall_first_ms"; its part before the cloud is in the scene, the
//   host's set-up, in "stall_first_setup_ms", the part since in "stall_first_cloud_ms"; its time
//   to the first frame in "first_load_ms") and for the later loads ("stall_warm_ms"), and the
//   resident memory before the load, at its peak and once the view is at rest (MB). Run each size
//   in a process of its own for its first load.
// - The UI loop's longest hold during a process's first load of the smaller cloud, in ten
//   processes of their own, each beside an idle loop's longest hold over as long a time, with how
//   many loads stayed within 100 ms (BM_FirstLoadHold). Pinned to two cores while the others are
//   busy: `taskset -c 2,3 bench_ply_point_cloud --benchmark_filter=FirstLoadHold`.
#include "bench/bench_pairs.h"
#include "core/communication/bounded_file_io.h"
#include "core/scene/linux_arm_viewer.h"
#include "core/utils/ply_point_cloud_loader.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/providers/provider_scope.h"
#include "platform/scene/frame_ticker.h"
#include "tessel_angle/desktop/lib_egl/display_start.h"
#include "tessel_angle/native_array/native_array.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#ifdef PALOMET_BENCH_PCL
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>
#endif
#ifdef PALOMET_BENCH_OPEN3D
#include <open3d/geometry/PointCloud.h>
#include <open3d/io/PointCloudIO.h>
#endif

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

const int kPoints = bench::smokeOr(3'000'000, 30'000);
// The clouds loaded into the view, in points.
const int kViewClouds[2] = {kPoints, bench::smokeOr(5'000'000, 50'000)};
constexpr int kStride = 15;

struct CloudFile {
  QTemporaryDir dir;
  QString path;
  qint64 headerLength = 0;
};

CloudFile& cloudFile(int points = kPoints) {
  static std::map<int, CloudFile*> made;
  CloudFile*& file = made[points];
  if (file != nullptr) return *file;
  file = new CloudFile;
  file->path = file->dir.filePath(QStringLiteral("scene.ply"));
  const QByteArray header = QStringLiteral(
                                "ply\nformat binary_little_endian 1.0\ncomment bench scene\nelement vertex %1\n"
                                "property float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                                "property uchar green\nproperty uchar blue\nend_header\n")
                                .arg(points)
                                .toLatin1();
  QByteArray bytes = header;
  bytes.resize(header.size() + qsizetype(points) * kStride);
  char* out = bytes.data() + header.size();
  std::mt19937 random(7);
  std::uniform_real_distribution<float> spread(-0.4f, 0.4f);
  for (int i = 0; i < points; ++i, out += kStride) {
    // A table top with objects on it, in robot base metres.
    const float xyz[3] = {0.3f + spread(random), spread(random), std::abs(spread(random)) * 0.2f};
    std::memcpy(out, xyz, 12);
    out[12] = char(i % 256);
    out[13] = char((i / 256) % 256);
    out[14] = char(200);
  }
  QFile f(file->path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
  file->headerLength = header.size();
  return *file;
}

void setBytes(benchmark::State& state, int points = kPoints) {
  state.SetBytesProcessed(state.iterations() * (cloudFile(points).headerLength + qint64(points) * kStride));
  state.counters["points"] = points;
}

void BM_LoaderWorkerPart(benchmark::State& state) {
  CloudFile& file = cloudFile();
  core::PlyPointCloudLoader::readAndParse(file.path);  // warm
  for (auto _ : state) {
    auto decoded = core::PlyPointCloudLoader::readAndParse(file.path);
    benchmark::DoNotOptimize(decoded.sphere.radius);
  }
  setBytes(state);
  state.SetLabel("read, decode, box, sphere");
}
BENCHMARK(BM_LoaderWorkerPart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorReadAndCopy(benchmark::State& state) {
  CloudFile& file = cloudFile();
  for (auto _ : state) {
    const QByteArray bytes = core::readFileBytesWithLimit(file.path, core::PlyPointCloudLoader::kMaxFileBytes);
    tessel_angle::Float32Array block(std::size_t(kPoints) * kStride / 4 + 1);
    std::memcpy(block.toTypedList().data(), bytes.constData() + file.headerLength, std::size_t(kPoints) * kStride);
    benchmark::DoNotOptimize(block.toTypedList()[7]);
  }
  setBytes(state);
  state.SetLabel("read the file, memcpy the vertex block");
}
BENCHMARK(BM_FloorReadAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef PALOMET_BENCH_PCL
void BM_PclPlyReader(benchmark::State& state) {
  CloudFile& file = cloudFile();
  for (auto _ : state) {
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    pcl::PLYReader reader;
    if (reader.read(file.path.toStdString(), cloud) != 0 || cloud.size() != std::size_t(kPoints)) {
      state.SkipWithError("PCL did not read the cloud");
      return;
    }
    benchmark::DoNotOptimize(cloud.points[7].x);
  }
  setBytes(state);
  state.SetLabel("pcl::PLYReader, PointXYZRGB");
}
BENCHMARK(BM_PclPlyReader)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifdef PALOMET_BENCH_OPEN3D
void BM_Open3dReadPointCloud(benchmark::State& state) {
  CloudFile& file = cloudFile();
  for (auto _ : state) {
    open3d::geometry::PointCloud cloud;
    open3d::io::ReadPointCloudOption options;
    if (!open3d::io::ReadPointCloud(file.path.toStdString(), cloud, options) ||
        cloud.points_.size() != std::size_t(kPoints)) {
      state.SkipWithError("Open3D did not read the cloud");
      return;
    }
    benchmark::DoNotOptimize(cloud.points_[7].x());
  }
  setBytes(state);
  state.SetLabel("open3d::io::ReadPointCloud");
}
BENCHMARK(BM_Open3dReadPointCloud)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// Resident memory (MB): now, and the peak since the last reset.
double residentMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The view as the grasp page embeds it, with the providers of an application without an arm.
struct ViewHost {
  platform::ProviderScope scope;
  QWidget window;
  core::PointCloudSceneView* view = nullptr;
  QString smallScene;
  int version = 0;

  ViewHost() {
    // Between loads the view shows a small scene.
    static QTemporaryDir dir;
    smallScene = dir.filePath(QStringLiteral("small.ply"));
    QByteArray bytes("ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                     "property float z\nend_header\n");
    const float xyz[12] = {0.2f, -0.1f, 0, 0.4f, -0.1f, 0, 0.2f, 0.1f, 0, 0.4f, 0.1f, 0.05f};
    bytes.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
    QFile f(smallScene);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
    f.close();
    window.resize(960, 540);
    // Without a scene, as the grasp page opens it: no 3D host yet.
    view = new core::PointCloudSceneView(params(std::nullopt), &window);
    view->setGeometry(0, 0, 960, 540);
    window.show();
    if (!waitFor([&] { return view->isVisible(); }, std::chrono::seconds(60))) std::abort();
  }

  core::PointCloudSceneViewParams params(const std::optional<QString>& scene) {
    core::PointCloudSceneViewParams p;
    p.container = &scope.container();
    p.scenePath = scene;
    p.versionKey = QString::number(++version);
    return p;
  }
  core::PointCloudSceneViewState& state() { return view->state(); }
  // At rest with the cloud of `scene` drawn: every point of it that the view shows.
  bool idleWith(const QString& scene) {
    core::PointCloudSceneViewState& s = state();
    auto* viewer = s._viewer ? &s._viewer->viewer() : nullptr;
    const auto& source = s.cloud(core::PointCloudSource::scene).source;
    return viewer && viewer->ticker() && !viewer->ticker()->isActive() && !s._reloadInFlight && !s.buildScheduled() &&
           !s._sceneSyncScheduled && s._sceneRender && !s._sceneRender->needsRender() && !s._sceneRender->busy() &&
           source && source->path == scene && s.drawnScenePoints > 0 && s.drawnScenePoints == s.scenePointsInScene() &&
           !s._pointCloudError;
  }
  // Runs the event loop until `done`, at most `limit`; false when it ran out.
  template <typename Done>
  static bool waitFor(Done done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > limit.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
};

ViewHost& viewHost() {
  static ViewHost* host = new ViewHost;
  return *host;
}

// The UI loop's longest hold while it lives: a 1 ms timer's longest gap between two ticks (and,
// at stop(), since the last one), each gap also handed to `onGap`.
class LoopHoldProbe {
 public:
  explicit LoopHoldProbe(std::function<void(qint64)> onGap = {}) : onGap_(std::move(onGap)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { note(clock_.nsecsElapsed()); });
    clock_.start();
    timer_.start();
  }
  // Stops the timer; returns the gap since the last tick.
  qint64 stop() {
    timer_.stop();
    const qint64 now = clock_.nsecsElapsed();
    const qint64 gap = now - lastTick_;
    longest_ = std::max(longest_, gap);
    return gap;
  }
  const QElapsedTimer& clock() const { return clock_; }
  qint64 longest() const { return longest_; }

 private:
  void note(qint64 now) {
    const qint64 gap = now - lastTick_;
    longest_ = std::max(longest_, gap);
    if (onGap_) onGap_(gap);
    lastTick_ = now;
  }
  std::function<void(qint64)> onGap_;
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 lastTick_ = 0, longest_ = 0;
};

// One load of the view: from the new scene path to the first frame with the cloud in it, and to
// the frame with all of it, with the longest gap between ticks of a 1 ms timer meanwhile.
struct ViewLoad {
  double firstMs = 0, fullMs = 0, stallMs = 0;
  // The longest gaps before and since the cloud was in the scene.
  double stallBeforeCloudMs = 0, stallWithCloudMs = 0;
  // The process's first load (its 3D host was set up for it).
  bool processFirst = false;
  std::uint64_t drawnPoints = 0;
  double rssBeforeMb = 0, rssPeakMb = 0, rssAfterMb = 0;
  bool ok = false;
};

ViewLoad loadInView(const QString& path) {
  ViewHost& host = viewHost();
  static bool loadedBefore = false;
  ViewLoad load;
  load.processFirst = !std::exchange(loadedBefore, true);
  load.rssBeforeMb = residentMb("VmRSS:");
  resetResidentPeak();
  qint64 longestBeforeCloud = 0, longestWithCloud = 0;
  const auto cloudInScene = [&] {
    const auto& source = host.state().cloud(core::PointCloudSource::scene).source;
    return source && source->path == path;
  };
  LoopHoldProbe probe([&](qint64 gap) {
    qint64& part = cloudInScene() ? longestWithCloud : longestBeforeCloud;
    part = std::max(part, gap);
  });
  const QElapsedTimer& clock = probe.clock();
  host.view->setParams(host.params(path));
  bool first = false;
  load.ok = ViewHost::waitFor([&] {
    if (!first && host.state().drawnScenePoints > 4) {
      first = true;
      load.firstMs = double(clock.nsecsElapsed()) / 1e6;
    }
    return first && host.idleWith(path);
  }, std::chrono::seconds(120));
  load.fullMs = double(clock.nsecsElapsed()) / 1e6;
  load.drawnPoints = host.state().drawnScenePoints;
  const qint64 lastGap = probe.stop();
  longestWithCloud = std::max(longestWithCloud, lastGap);
  load.stallMs = double(probe.longest()) / 1e6;
  load.stallBeforeCloudMs = double(longestBeforeCloud) / 1e6;
  load.stallWithCloudMs = double(longestWithCloud) / 1e6;
  load.rssPeakMb = residentMb("VmHWM:");
  load.rssAfterMb = residentMb("VmRSS:");
  // Back to the small scene, outside the measurement.
  host.view->setParams(host.params(host.smallScene));
  if (!ViewHost::waitFor([&] { return host.idleWith(host.smallScene); }, std::chrono::seconds(60))) load.ok = false;
  return load;
}

void BM_FileToFirstFrame(benchmark::State& state) {
  const int points = int(state.range(0));
  cloudFile(points);
  viewHost();
  double full = 0, stall = 0, stallWarm = 0, before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    const ViewLoad load = loadInView(cloudFile(points).path);
    if (!load.ok) {
      state.SkipWithError("the view did not draw the cloud");
      return;
    }
    state.SetIterationTime(load.firstMs / 1e3);
    if (load.processFirst) {
      state.counters["stall_first_ms"] = load.stallMs;
      state.counters["stall_first_setup_ms"] = load.stallBeforeCloudMs;
      state.counters["stall_first_cloud_ms"] = load.stallWithCloudMs;
      state.counters["first_load_ms"] = load.firstMs;
    } else {
      stallWarm = std::max(stallWarm, load.stallMs);
    }
    state.counters["drawn_points"] = double(load.drawnPoints);
    full = std::max(full, load.fullMs);
    stall = std::max(stall, load.stallMs);
    before = std::max(before, load.rssBeforeMb);
    peak = std::max(peak, load.rssPeakMb);
    after = std::max(after, load.rssAfterMb);
  }
  setBytes(state, points);
  state.counters["full_ms"] = full;
  state.counters["stall_ms"] = stall;
  state.counters["stall_warm_ms"] = stallWarm;
  state.counters["rss_before_MB"] = before;
  state.counters["rss_peak_MB"] = peak;
  state.counters["rss_after_MB"] = after;
  state.SetLabel("view: scene path to first frame with the cloud (worst of the runs in the counters)");
}
BENCHMARK(BM_FileToFirstFrame)
    ->Arg(kViewClouds[0])
    ->Arg(kViewClouds[1])
    ->Iterations(bench::smokeOr(3, 1))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_LoaderAlone(benchmark::State& state) {
  const int points = int(state.range(0));
  CloudFile& file = cloudFile(points);
  for (auto _ : state) {
    const core::LoadedPlyPointCloud loaded = QCoro::waitFor(core::PlyPointCloudLoader().fromFile(file.path));
    benchmark::DoNotOptimize(loaded.geometry.get());
  }
  setBytes(state, points);
  state.SetLabel("fromFile: worker and geometry, every point");
}
BENCHMARK(BM_LoaderAlone)
    ->Arg(kViewClouds[0])
    ->Arg(kViewClouds[1])
    ->Iterations(bench::smokeOr(3, 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The process's first load, ten times, each in a process of its own (this program started again
// with --first-load-child=PATH; it inherits this one's processor affinity): the longest time the
// UI loop went without serving its 1 ms timer during each, and how many stayed within 100 ms.
// The floor: the same program started as for a load (driver, view without a scene) whose loop
// only serves that timer for as long as the load took (--idle-child=MS), the longest gap the
// machine itself gives the loop meanwhile. Both figures are the worst of the ten.
const int kFirstLoads = bench::smokeOr(10, 2);
constexpr double kHoldGoalMs = 100;
double worstIdleHoldMs = -1;

// Runs this program with `argument`; its last output line is "<hold ms> <load ms>".
std::optional<std::pair<double, double>> childHold(const QString& argument) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {argument});
  if (!child.waitForFinished(300'000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    child.kill();
    child.waitForFinished(5'000);
    return std::nullopt;
  }
  const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
  const QList<QByteArray> fields = lines.isEmpty() ? QList<QByteArray>() : lines.back().split(' ');
  if (fields.size() != 2) return std::nullopt;
  return std::make_pair(fields[0].toDouble(), fields[1].toDouble());
}

void BM_FirstLoadHold(benchmark::State& state) {
  const QString path = cloudFile(kPoints).path;
  for (auto _ : state) {
    double worst = 0, worstIdle = 0;
    int met = 0;
    for (int i = 1; i <= kFirstLoads; ++i) {
      const auto load = childHold(QStringLiteral("--first-load-child=") + path);
      if (!load) {
        state.SkipWithError("a first load's process failed");
        return;
      }
      const auto idle = childHold(QStringLiteral("--idle-child=%1").arg(std::max(1.0, load->second), 0, 'f', 0));
      if (!idle) {
        state.SkipWithError("an idle loop's process failed");
        return;
      }
      std::printf("first load %2d: longest hold %7.1f ms (first frame after %7.1f ms); idle loop as long: %6.1f ms\n",
                  i, load->first, load->second, idle->first);
      std::fflush(stdout);
      worst = std::max(worst, load->first);
      worstIdle = std::max(worstIdle, idle->first);
      if (load->first <= kHoldGoalMs) ++met;
    }
    std::printf("first loads within %.0f ms: %d of %d\n", kHoldGoalMs, met, kFirstLoads);
    state.SetIterationTime(worst / 1e3);
    worstIdleHoldMs = worstIdle;
    state.counters["worst_hold_ms"] = worst;
    state.counters["loads_met"] = met;
    state.counters["loads"] = kFirstLoads;
  }
  state.SetLabel("longest UI loop hold of a process's first load, worst of the processes");
}
BENCHMARK(BM_FirstLoadHold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FloorIdleLoopHold(benchmark::State& state) {
  for (auto _ : state) {
    if (worstIdleHoldMs < 0) {
      state.SkipWithError("measured with BM_FirstLoadHold only");
      return;
    }
    state.SetIterationTime(worstIdleHoldMs / 1e3);
  }
  state.SetLabel("longest hold of an idle loop as long as each load, worst of the processes");
}
BENCHMARK(BM_FloorIdleLoopHold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The child processes of BM_FirstLoadHold: prints "<longest hold ms> <first frame ms>".
int firstLoadChild(const QString& path) {
  const ViewLoad load = loadInView(path);
  if (!load.ok) return 1;
  std::printf("%.3f %.3f\n", load.stallMs, load.firstMs);
  return 0;
}
int idleChild(double ms) {
  viewHost();
  LoopHoldProbe probe;
  ViewHost::waitFor([&] { return probe.clock().elapsed() >= qint64(ms); },
                    std::chrono::milliseconds(qint64(ms) + 60'000));
  probe.stop();
  std::printf("%.3f %.3f\n", double(probe.longest()) / 1e6, ms);
  return 0;
}

}  // namespace

// Starts the graphics driver as the application does at its start; `started` once it has.
QCoro::Task<void> startDriver(bool& started) {
  try {
    co_await tessel_angle::startDefaultDisplay();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the graphics driver did not start: %s\n", error.what());
  }
  started = true;
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // As the application does at its start: the graphics driver is started before any view.
  bool started = false;
  auto start = startDriver(started);
  ViewHost::waitFor([&] { return started; }, std::chrono::seconds(30));
  for (int i = 1; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    if (argument.startsWith(QStringLiteral("--first-load-child="))) return firstLoadChild(argument.section(u'=', 1));
    if (argument.startsWith(QStringLiteral("--idle-child="))) return idleChild(argument.section(u'=', 1).toDouble());
  }
  std::vector<std::pair<std::string, std::string>> pairs{{"BM_LoaderWorkerPart/real_time", "BM_FloorReadAndCopy/real_time"},
#ifdef PALOMET_BENCH_PCL
                                                          {"BM_LoaderWorkerPart/real_time", "BM_PclPlyReader/real_time"},
#endif
#ifdef PALOMET_BENCH_OPEN3D
                                                          {"BM_LoaderWorkerPart/real_time", "BM_Open3dReadPointCloud/real_time"},
#endif
  };
  for (const int points : kViewClouds) {
    pairs.emplace_back("BM_FileToFirstFrame/" + std::to_string(points) + "/manual_time",
                       "BM_LoaderAlone/" + std::to_string(points) + "/real_time");
  }
  pairs.emplace_back("BM_FirstLoadHold/manual_time", "BM_FloorIdleLoopHold/manual_time");
  return bench::runWithFloors(argc, argv, pairs);
}
