// A 256 MiB firmware package through the OTA client: downloaded over HTTPS from the update
// server into a private temporary file, hashed (SHA-256), and uploaded as the multipart body of
// the controller's update service over plain HTTP. Both peers run as programs of their own on
// loopback (the update server streams the package from disk; the update service takes the
// upload by its size, without hashing it, so that its own hashing does not set the pace), and
// this process holds only the client. Beside each step, measured in the same run: the floor of
// copying the same bytes from one file to another the plainest way (read and write through one
// buffer), and for the hash check also SHA-256 over the bytes in memory. Printed: time,
// throughput, and how far the resident memory peaked above where it stood before the step.

#include "bench_pairs.h"
#include "bench_peers.h"

#include "core/services/maintenance/firmware_ota_service.h"
#include "platform/testing/test_support.h"
#include "tools/update_server/test_certificates.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;

const qint64 kPackageBytes = bench::smokeOr<qint64>(256LL * 1024 * 1024, 4LL * 1024 * 1024);
constexpr qint64 kCopyBuffer = 256 * 1024;
const QString kManifestPath = QStringLiteral("/hardware-halvorn/current/manifest.json");
const QString kPackagePath = QStringLiteral("/packages/kestrix-rpi-2.1.0.tar.gz");
constexpr std::chrono::milliseconds kStepLimit = 300s;

// Failures throw, so that the peers and the temporary files go on every path.
[[noreturn]] void failWith(const QString& what) { throw std::runtime_error(what.toStdString()); }

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) failWith(QStringLiteral("cannot write ") + path);
}

// The package (deterministic bytes that do not compress), its manifest, both peers and the client.
struct Rig {
  QTemporaryDir folder;
  tools::TestCertificates certificates;
  QString packageFile;
  QString sha256;
  PeerProcess updateServer;
  PeerProcess otaDevice;
  std::unique_ptr<core::FirmwareOtaService> service;
  core::FirmwareOtaManifest manifest;
  core::FirmwarePackageFile prepared;  // a downloaded package for the verify and upload steps

  QString path(const QString& relative) const { return folder.filePath(relative); }

  Rig() {
    for (const char* sub : {"pki", "www/packages", "www/hardware-halvorn/current", "downloads"}) {
      QDir(folder.path()).mkpath(QString::fromLatin1(sub));
    }
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    packageFile = path(QStringLiteral("www") + kPackagePath);
    {
      QFile file(packageFile);
      if (!file.open(QIODevice::WriteOnly)) failWith(QStringLiteral("cannot write ") + packageFile);
      QCryptographicHash hash(QCryptographicHash::Sha256);
      QByteArray block(1 << 20, '\0');
      quint64 x = 0x9e3779b97f4a7c15ULL;
      for (qint64 written = 0; written < kPackageBytes; written += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          words[i] = x;
        }
        hash.addData(block);
        if (file.write(block) != block.size()) failWith(QStringLiteral("cannot write ") + packageFile);
      }
      sha256 = QString::fromLatin1(hash.result().toHex());
    }
    if (!updateServer.start(QStringLiteral(UPDATE_SERVER_PROGRAM),
                            {QStringLiteral("--root"), path(QStringLiteral("www")), QStringLiteral("--cert"),
                             certificates.certificatePath, QStringLiteral("--key"), certificates.keyPath}) ||
        !otaDevice.start(QStringLiteral(OTA_DEVICE_PROGRAM),
                         {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--size-only-uploads")})) {
      failWith(QStringLiteral("a peer did not start"));
    }
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(updateServer.port());
    const nlohmann::ordered_json component{{"targetPlatform", "rpi5"},
                                           {"name", "kestrix-rpi"},
                                           {"arch", "aarch64"},
                                           {"sha256", sha256.toStdString()},
                                           {"size", kPackageBytes},
                                           {"url", (origin + kPackagePath).toStdString()}};
    const nlohmann::ordered_json manifestJson{{"product", "halvorn"},
                                              {"channel", "hardware-halvorn"},
                                              {"version", "2.1.0"},
                                              {"components", nlohmann::ordered_json::array({component})},
                                              {"minBootstrapVersion", "2.0.0"}};
    writeFile(path(QStringLiteral("www") + kManifestPath), QByteArray::fromStdString(manifestJson.dump()));
    service = std::make_unique<core::FirmwareOtaService>(QUrl(origin + kManifestPath), QStringLiteral("halvorn"),
                                                         QList<QSslCertificate>{certificates.authority},
                                                         path(QStringLiteral("downloads")));
    manifest = testing_support::runTask(service->fetchManifest(false, QStringLiteral("rpi5")));
    testing_support::runTask(service->preflight(QStringLiteral("127.0.0.1"), manifest, otaDevice.port()));
    prepared = download();
  }

  core::FirmwarePackageFile download() {
    return testing_support::runTask(service->downloadPackage(manifest, nullptr), kStepLimit);
  }
  void verify(const core::FirmwarePackageFile& file) {
    testing_support::runTask(service->verifyPackage(manifest, file), kStepLimit);
  }
  void upload(const core::FirmwarePackageFile& file) {
    testing_support::runTask(
        service->uploadPackage(QStringLiteral("127.0.0.1"), manifest, nullptr, file, otaDevice.port()), kStepLimit);
  }
};

// Made by the first benchmark, kept for the others, ended by main() (with the peers and files).
// Null when it could not be made; `rigFailure` says why.
std::unique_ptr<Rig> theRig;
std::string rigFailure;
Rig* rig() {
  if (!theRig && rigFailure.empty()) {
    try {
      theRig = std::make_unique<Rig>();
    } catch (const std::exception& e) {
      rigFailure = e.what();
    }
  }
  return theRig.get();
}

// Copies `from` to `to` through one buffer.
void plainCopy(const QString& from, const QString& to) {
  QFile in(from);
  QFile out(to);
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) failWith(QStringLiteral("cannot copy ") + from);
  QByteArray buffer(kCopyBuffer, '\0');
  qint64 read = 0;
  while ((read = in.read(buffer.data(), buffer.size())) > 0) {
    if (out.write(buffer.constData(), read) != read) failWith(QStringLiteral("cannot write ") + to);
  }
}

// A step that fails ends its benchmark with the error; the others still run.
template <typename Step>
void measure(benchmark::State& state, Step step) {
  Rig* r = rig();
  if (r == nullptr) {
    state.SkipWithError(rigFailure.c_str());
    return;
  }
  PeakGrowth peak;
  for (auto _ : state) {
    peak.start();
    try {
      step(*r, state);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    peak.stop();
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
  state.counters["peak_MiB"] = peak.mebibytes();
}

void BM_FloorFileCopy(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    const QString copy = r.path(QStringLiteral("downloads/copy.bin"));
    plainCopy(r.packageFile, copy);
    s.PauseTiming();
    QFile::remove(copy);
    s.ResumeTiming();
  });
}

void BM_FloorSha256InMemory(benchmark::State& state) {
  QByteArray bytes(kPackageBytes, '\0');
  if (Rig* r = rig()) {
    QFile file(r->packageFile);
    if (!file.open(QIODevice::ReadOnly) || file.read(bytes.data(), bytes.size()) != bytes.size()) {
      state.SkipWithError("cannot read the package");
      return;
    }
  }
  measure(state, [&bytes](Rig&, benchmark::State&) {
    benchmark::DoNotOptimize(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
  });
}

void BM_Download(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    core::FirmwarePackageFile file = r.download();
    s.PauseTiming();
    file.remove();
    s.ResumeTiming();
  });
}

void BM_Verify(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State&) { r.verify(r.prepared); });
}

void BM_Upload(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State&) { r.upload(r.prepared); });
}

void BM_DownloadVerifyUpload(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    core::FirmwarePackageFile file = r.download();
    r.verify(file);
    r.upload(file);
    s.PauseTiming();
    file.remove();
    s.ResumeTiming();
  });
}

BENCHMARK(BM_FloorFileCopy)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSha256InMemory)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVerifyUpload)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

// The console output, plus each run's time and peak growth by name.
class Reporter : public bench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto peak = run.counters.find("peak_MiB");
      if (peak == run.counters.end()) continue;
      benchmark::BenchmarkName name = run.run_name;
      name.iterations.clear();
      peakMiB[name.str()] = peak->second.value;
    }
    RecordingReporter::ReportRuns(runs);
  }
  std::map<std::string, double> peakMiB;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theRig.reset();
  const std::string floor = "BM_FloorFileCopy/real_time";
  const std::string sha = "BM_FloorSha256InMemory/real_time";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* step : {"BM_Download", "BM_Verify", "BM_Upload", "BM_DownloadVerifyUpload"}) {
    pairs.emplace_back(std::string(step) + "/real_time", floor);
  }
  std::vector<std::pair<std::string, std::string>> withSha = pairs;
  withSha.emplace_back("BM_Verify/real_time", sha);
  bench::detail::printPairs(reporter.nanos, withSha);
  // Throughput and memory beside the copy's.
  const double mebibytes = static_cast<double>(kPackageBytes) / 1048576.0;
  const auto mibPerSecond = [mebibytes](double nanos) { return nanos > 0 ? mebibytes / (nanos / 1e9) : 0.0; };
  std::printf("\n%-44s %10s %10s   %10s %10s %8s\n", (std::to_string(kPackageBytes >> 20) + " MiB package").c_str(),
              "MiB/s", "peak MiB", "copy MiB/s", "copy peak", "ratio");
  const auto copy = reporter.nanos.find(floor);
  for (const auto& [name, floorName] : pairs) {
    const auto measured = reporter.nanos.find(name);
    if (measured == reporter.nanos.end() || copy == reporter.nanos.end()) continue;
    std::printf("%-44s %10.1f %10.1f   %10.1f %10.1f %7.2fx\n", name.c_str(), mibPerSecond(measured->second),
                reporter.peakMiB[name], mibPerSecond(copy->second), reporter.peakMiB[floor],
                copy->second > 0 ? measured->second / copy->second : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
