// A workstation-sized point cloud: 3,000,000 points of float x, y, z and byte red, green, blue
// in one binary little-endian PLY (about 45 MB), written once and read warm.
// - The loader's worker part (read, decode into display-frame arrays, box and sphere) beside
//   the floor: read the file and copy its vertex block into one float array.
// - PCL's PLY reader and Open3D's point-cloud reader on the same file, when this build found them.
// - File to first drawn frame: the loader, the cloud as points of the scene renderer, one frame
//   drawn on the machine's GL ES (llvmpipe) and read back, beside the loader alone.

#include "bench/bench_pairs.h"
#include "core/communication/bounded_file_io.h"
#include "core/utils/ply_point_cloud_loader.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/perspective_camera.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_renderer.h"
#include "tessel_angle/desktop/angle/tessel_angle.h"
#include "tessel_angle/native_array/native_array.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#ifdef PALOMET_BENCH_PCL
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>
#endif
#ifdef PALOMET_BENCH_OPEN3D
#include <open3d/geometry/PointCloud.h>
#include <open3d/io/PointCloudIO.h>
#endif

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kPoints = 3'000'000;
constexpr int kStride = 15;

struct CloudFile {
  QTemporaryDir dir;
  QString path;
  qint64 headerLength = 0;
};

CloudFile& cloudFile() {
  static CloudFile* made = [] {
    auto* file = new CloudFile;
    file->path = file->dir.filePath(QStringLiteral("scene.ply"));
    const QByteArray header = QStringLiteral(
                                  "ply\nformat binary_little_endian 1.0\ncomment bench scene\nelement vertex %1\n"
                                  "property float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                                  "property uchar green\nproperty uchar blue\nend_header\n")
                                  .arg(kPoints)
                                  .toLatin1();
    QByteArray bytes = header;
    bytes.resize(header.size() + qsizetype(kPoints) * kStride);
    char* out = bytes.data() + header.size();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-0.4f, 0.4f);
    for (int i = 0; i < kPoints; ++i, out += kStride) {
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
    return file;
  }();
  return *made;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * (cloudFile().headerLength + qint64(kPoints) * kStride));
  state.counters["points"] = kPoints;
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

// The GL side of the first frame: a 960 × 540 output as the view would have it.
struct Gpu {
  std::unique_ptr<tessel_angle::TesselAngle> angle;
  std::shared_ptr<tessel_angle::TesselAngleTexture> texture;
  std::unique_ptr<platform::scene::SceneRenderer> renderer;
  std::unique_ptr<tessel_angle::Uint8Array> pixel = std::make_unique<tessel_angle::Uint8Array>(4);
};

Gpu& gpu() {
  static Gpu* made = [] {
    auto* g = new Gpu;
    g->angle = std::make_unique<tessel_angle::TesselAngle>();
    QCoro::waitFor(g->angle->init());
    g->texture = QCoro::waitFor(g->angle->createTexture({960, 540, 1.0, false}));
    g->angle->activateTexture(*g->texture);
    g->renderer = std::make_unique<platform::scene::SceneRenderer>(g->texture->getContext());
    return g;
  }();
  return *made;
}

void BM_FileToFirstFrame(benchmark::State& state) {
  using namespace platform::scene;
  CloudFile& file = cloudFile();
  Gpu& g = gpu();
  g.angle->activateTexture(*g.texture);
  for (auto _ : state) {
    core::LoadedPlyPointCloud loaded = QCoro::waitFor(core::PlyPointCloudLoader().fromFile(file.path));
    Scene scene;
    scene.background = Color::fromHex(0x020617);
    auto material = std::make_shared<PointsMaterial>();
    material->size = 0.0045f;
    material->vertexColors = loaded.hasColors;
    auto points = std::make_shared<Points>(loaded.geometry, material);
    points->frustumCulled = false;
    scene.add(points);
    PerspectiveCamera camera(50, 960.0f / 540, 0.01f, 100);
    const Vector3 centre = loaded.geometry->boundingBox->center();
    camera.position = centre + Vector3{-0.9f, 0.7f, -0.9f};
    camera.lookAt(centre);
    g.renderer->render(scene, camera);
    g.renderer->context().readPixels(480, 270, 1, 1, 0x1908, 0x1401, *g.pixel);
    benchmark::DoNotOptimize(g.pixel->toTypedList()[0]);
    material->dispose();
    loaded.geometry->dispose();
  }
  setBytes(state);
  state.SetLabel("loader, points, one 960x540 frame read back");
}
BENCHMARK(BM_FileToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoaderAlone(benchmark::State& state) {
  CloudFile& file = cloudFile();
  for (auto _ : state) {
    core::LoadedPlyPointCloud loaded = QCoro::waitFor(core::PlyPointCloudLoader().fromFile(file.path));
    benchmark::DoNotOptimize(loaded.geometry.get());
  }
  setBytes(state);
  state.SetLabel("fromFile: worker and geometry");
}
BENCHMARK(BM_LoaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return bench::runWithFloors(argc, argv,
                              {{"BM_LoaderWorkerPart/real_time", "BM_FloorReadAndCopy/real_time"},
#ifdef PALOMET_BENCH_PCL
                               {"BM_LoaderWorkerPart/real_time", "BM_PclPlyReader/real_time"},
#endif
#ifdef PALOMET_BENCH_OPEN3D
                               {"BM_LoaderWorkerPart/real_time", "BM_Open3dReadPointCloud/real_time"},
#endif
                               {"BM_FileToFirstFrame/real_time", "BM_LoaderAlone/real_time"}});
}
