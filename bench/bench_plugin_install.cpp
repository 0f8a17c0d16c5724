// A 256 MiB workstation plugin archive installed from the update server over loopback HTTPS
// (the server runs as a program of its own and streams the archive from disk), beside its parts
// done alone in the same run: the download into a file, SHA-256 over that file, and a plain
// libarchive extraction of it (one pass, no checks). The install does all three plus its checks
// (a second pass over the entry list, the NUL scan, the layout and the swap), so its time is
// printed against their sum. Printed besides: how far the resident memory peaked above where it
// stood before each step, and the longest the event loop went without turning during the
// install (a 2 ms timer runs beside it).
//
// Then the catalog item with the largest entry the catalog's 1 MiB cap lets through: 80,000
// environment variables (a catalog of about 950 KB) on a small bundle without "plugin.json",
// installed as the capability center installs it (its state's install action, which ends with
// the snapshot reloaded); and a later registry write: a small package beside it uninstalled, which
// rewrites the registry that still holds the large entry. Goal: the event loop never held longer
// than 50 ms by either. (A smoke run uses 8,000 variables.)

#include "bench_pairs.h"
#include "bench_peers.h"

#include "core/communication/streamed_http_download.h"
#include "core/services/https_client.h"
#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/services/workstation/workstation_plugin_manager_service.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "tools/plugin_pack/plugin_pack.h"
#include "tests/support/loopback_plugin_services.h"
#include "tools/update_server/test_certificates.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <archive.h>
#include <unistd.h>
#include <archive_entry.h>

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

// Split evenly over the four blobs: 268,435,456 / 4 = 67,108,864 bytes each, or 1 MiB each in a
// smoke run. The same total serves as the bytes per iteration in measure() and as the size main()
// prints, so keep it divisible by 4.
const qint64 kArchiveBytes = bench::smokeOr<qint64>(256LL * 1024 * 1024, 4LL * 1024 * 1024);
constexpr std::chrono::milliseconds kStepLimit = 300s;
// Names both the file under www and the last part of the download URL, so the two stay in step.
const QString kArchiveName = QStringLiteral("big-plugin-1.0.0.zip");

// Thrown while a rig is being built, the message becomes LazyRig's failure(); thrown by a step, it
// becomes the reason the benchmark is skipped. Either way the other benchmarks still run.
[[noreturn]] void failWith(const QString& what) { throw std::runtime_error(what.toStdString()); }

// The archive (four 64 MiB files of bytes that do not compress, stored), the server, the manager.
struct Rig {
  // Declared first so that it is destroyed last: the server, a later member, is killed before the
  // folder it serves from is removed.
  QTemporaryDir folder;
  // Read by the member initializer, so before the constructor body points HOME elsewhere.
  QByteArray previousHome = qgetenv("HOME");
  tools::TestCertificates certificates;
  QString archiveFile;
  PeerProcess updateServer;
  QUrl archiveUrl;
  core::WorkstationPluginManifest manifest;
  std::unique_ptr<core::WorkstationPluginManagerService> service;
  std::shared_ptr<QNetworkAccessManager> client;

  QString path(const QString& relative) const { return folder.filePath(relative); }

  Rig() {
    for (const char* sub : {"pki", "www/workstation-plugins/packages", "home", "work"}) {
      QDir(folder.path()).mkpath(QString::fromLatin1(sub));
    }
    // Set before the server is started and the service is made, so whatever this process or its
    // child derives from HOME lands in the temporary folder.
    qputenv("HOME", path(QStringLiteral("home")).toUtf8());
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    QList<tools::PluginArchiveEntry> entries = tools::bundleEntries(QStringLiteral("big-plugin"), QStringLiteral("1.0.0"));
    for (int i = 0; i < 4; ++i) {
      tools::PluginArchiveEntry blob;
      blob.name = "data/blob-" + QByteArray::number(i) + ".bin";
      blob.generatedSize = kArchiveBytes / 4;
      blob.deflate = false;
      entries.append(blob);
    }
    archiveFile = path(QStringLiteral("www/workstation-plugins/packages/") + kArchiveName);
    tools::writePluginArchive(archiveFile, tools::PluginArchiveFormat::zip, entries);
    {
      // On disk before anything is measured: otherwise the write-back of the fresh 256 MiB
      // slows whichever step runs first.
      QFile written(archiveFile);
      // fsync acts on the file, not on what this descriptor wrote, so a read-only handle opened
      // after the writer has finished is enough.
      if (!written.open(QIODevice::ReadOnly) || ::fsync(written.handle()) != 0) failWith(QStringLiteral("cannot sync the archive"));
    }
    // Returns once the server has printed its listening line, so port() holds a real port for the
    // URL built next.
    if (!updateServer.start(QStringLiteral(UPDATE_SERVER_PROGRAM),
                            {QStringLiteral("--root"), path(QStringLiteral("www")), QStringLiteral("--cert"),
                             certificates.certificatePath, QStringLiteral("--key"), certificates.keyPath})) {
      failWith(QStringLiteral("the update server did not start"));
    }
    archiveUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/workstation-plugins/packages/%2")
                          .arg(updateServer.port())
                          .arg(kArchiveName));
    tools::CatalogItem item;
    item.pluginId = QStringLiteral("big-plugin");
    item.name = QStringLiteral("大能力包");
    item.version = QStringLiteral("1.0.0");
    item.url = archiveUrl;
    item.archivePath = archiveFile;
    // The manifest goes through the catalog's JSON and its reader instead of being filled in by
    // hand, so the install gets one in the form the reader produces.
    manifest = core::WorkstationPluginCatalog::fromJson(platform::decodeJson(tools::catalogJson({item}))).plugins.at(0);
    core::WorkstationPluginManagerService::Options options;
    // The certificates are made for this rig alone, so the service, and below it the plain client,
    // must both be given their authority to accept the server.
    options.trustedAuthorities = {certificates.authority};
    options.platformKey = QStringLiteral("linux");
    service = std::make_unique<core::WorkstationPluginManagerService>(options);
    client = core::createSharedHttpsClient({certificates.authority});
  }
  // The service goes first, while the client, the server and the folder still exist. HOME is put
  // back last, so the service ends under the same HOME it was made with.
  ~Rig() {
    service.reset();
    core::closeSharedHttpsClient(client);
    qputenv("HOME", previousHome);
  }

  // The download alone: the same streamed GET into a file, nothing checked.
  QCoro::Task<void> downloadTo(QString file) {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) failWith(QStringLiteral("cannot create ") + file);
    core::StreamedHttpGet get(*client, archiveUrl);
    if (!co_await get.waitForHead(30s)) failWith(QStringLiteral("no response"));
    if (!co_await get.readBody(30s, [&](const QByteArray& piece) { out.write(piece); })) failWith(QStringLiteral("stalled"));
  }
};

// Only the holder is built at static initialization. The rig itself is made at the first get(),
// when main() already has its QCoreApplication.
LazyRig<Rig> theRig;
Rig* rig() { return theRig.get(); }

// One pass of libarchive over the zip into `destination`, nothing checked.
void plainExtract(const QString& archive, const QString& destination) {
  struct archive* reader = archive_read_new();
  // Only the seekable zip reader is enabled. It works from the central directory at the end of the
  // file, which the file-based open below allows because it can seek.
  archive_read_support_format_zip_seekable(reader);
  struct archive* disk = archive_write_disk_new();
  if (archive_read_open_filename(reader, QFile::encodeName(archive).constData(), 64 * 1024) != ARCHIVE_OK) {
    failWith(QStringLiteral("cannot open the archive"));
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    // The disk writer uses an entry's path as it stands, so the destination is put in front:
    // "data/blob-0.bin" becomes "<destination>/data/blob-0.bin". The joined path is a copy of its
    // own, since the next call replaces the string the entry handed out.
    const QByteArray target = QFile::encodeName(destination) + '/' + archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, target.constData());
    archive_write_header(disk, entry);
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // The block stays in libarchive's own buffer and holds only until the next read, so it is
    // written out at once, at the offset it came with.
    while (archive_read_data_block(reader, &buffer, &size, &offset) == ARCHIVE_OK) {
      archive_write_data_block(disk, buffer, size, offset);
    }
    archive_write_finish_entry(disk);
  }
  // Freeing the writer also closes it, which applies the directory attributes it had put off. That
  // work therefore belongs to the timed extraction.
  archive_write_free(disk);
  archive_read_free(reader);
}

// Runs one step per iteration under both monitors. The rig is fetched before the loop, so building
// it is not in the time of whichever benchmark asks first. The monitors live outside the loop and
// keep their maximum, so the counters give the worst iteration, not the mean.
template <typename Step>
void measure(benchmark::State& state, Step step) {
  Rig* r = rig();
  if (r == nullptr) {
    state.SkipWithError(theRig.failure().c_str());
    return;
  }
  PeakGrowth peak;
  StallMonitor stall;
  for (auto _ : state) {
    // Resets the peak, so each iteration is judged from its own starting point. With 120,000 KiB
    // resident before and a peak of 140,480 KiB after, the growth is 20,480 KiB, reported as 20
    // MiB.
    peak.start();
    stall.start();
    try {
      step(*r, state);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      // A range-based benchmark loop does not end by itself after SkipWithError, so it has to be
      // left explicitly.
      break;
    }
    // Adds the gap since the last timer turn. Without it, a step that never returns to the event
    // loop would show no stall at all; with it, the whole step counts as one.
    stall.stop();
    peak.stop();
  }
  state.SetBytesProcessed(state.iterations() * kArchiveBytes);
  state.counters["peak_MiB"] = peak.mebibytes();
  state.counters["stall_ms"] = double(stall.worstMillis());
}

// The file is removed with the clock paused, so deleting the archive is not counted as
// downloading.
void BM_PartDownload(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    const QString file = r.path(QStringLiteral("work/download.zip"));
    testing_support::runTask(r.downloadTo(file), kStepLimit);
    s.PauseTiming();
    QFile::remove(file);
    s.ResumeTiming();
  });
}

// Hashes the archive the server serves, not a downloaded copy, so this part also works when a
// filter leaves the download out.
void BM_PartSha256(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State&) { benchmark::DoNotOptimize(core::sha256OfFile(r.archiveFile)); });
}

// The output folder is removed after each pass, outside the timing, so that every iteration
// creates its files anew and none overwrites old ones.
void BM_PartExtract(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    const QString out = r.path(QStringLiteral("work/extracted"));
    QDir().mkpath(out);
    plainExtract(r.archiveFile, out);
    s.PauseTiming();
    QDir(out).removeRecursively();
    s.ResumeTiming();
  });
}

// Calls the service directly, without the state layer that the benchmarks with many variables go
// through. The untimed uninstall lets the next iteration start without the plugin, so each one
// measures a first install.
void BM_Install(benchmark::State& state) {
  measure(state, [](Rig& r, benchmark::State& s) {
    testing_support::runTask(r.service->installPlugin(r.manifest), kStepLimit);
    s.PauseTiming();
    testing_support::runTask(r.service->uninstallPlugin(QStringLiteral("big-plugin")), kStepLimit);
    s.ResumeTiming();
  });
}

// ---- the catalog item with 80,000 variables -------------------------------------------------

const int kManyVariables = bench::smokeOr(80'000, 8'000);
const QString kManyId = QStringLiteral("many-variables");
const QString kBesideId = QStringLiteral("beside");

// A separate set-up with its own folder, HOME and server. It writes two small archives and a
// catalog that lists them, then has the provider container load that catalog over HTTPS, so the
// steps act on the same state an application would hold.
struct ManyVariablesRig {
  QTemporaryDir folder;
  QByteArray previousHome = qgetenv("HOME");
  tools::TestCertificates certificates;
  PeerProcess updateServer;
  qint64 catalogBytes = 0;
  std::unique_ptr<platform::ProviderContainer> container;

  QString path(const QString& relative) const { return folder.filePath(relative); }

  ManyVariablesRig() {
    for (const char* sub : {"pki", "www/workstation-plugins/packages", "www/workstation-plugins/current", "home", "diag"}) {
      QDir(folder.path()).mkpath(QString::fromLatin1(sub));
    }
    qputenv("HOME", path(QStringLiteral("home")).toUtf8());
    certificates = tools::TestCertificates::create(path(QStringLiteral("pki")));
    if (!updateServer.start(QStringLiteral(UPDATE_SERVER_PROGRAM),
                            {QStringLiteral("--root"), path(QStringLiteral("www")), QStringLiteral("--cert"),
                             certificates.certificatePath, QStringLiteral("--key"), certificates.keyPath})) {
      failWith(QStringLiteral("the update server did not start"));
    }
    // The server is started before the catalog is written because the items carry absolute URLs
    // with its port, known only once it listens. The files are put under its root afterwards.
    const QUrl origin(QStringLiteral("https://127.0.0.1:%1/").arg(updateServer.port()));
    // Writes the bundle's archive and returns the catalog item that points at it. The archive has
    // no manifest inside, so the entry's description comes from the catalog through entryJson.
    const auto itemOf = [&](const QString& id, const QByteArray& entryJson) {
      tools::CatalogItem item;
      item.pluginId = id;
      item.name = id;
      item.version = QStringLiteral("1.0.0");
      item.archivePath = path(QStringLiteral("www/workstation-plugins/packages/") + id + QStringLiteral(".zip"));
      tools::writePluginArchive(item.archivePath, tools::PluginArchiveFormat::zip,
                                tools::bundleEntries(id, item.version, {}, /*withManifest=*/false));
      item.url = origin.resolved(QUrl(QStringLiteral("/workstation-plugins/packages/") + id + QStringLiteral(".zip")));
      item.entryJson = entryJson;
      return item;
    };
    const QByteArray catalog = tools::catalogJson(
        {itemOf(kManyId, tools::bundleEntryJsonWithVariables(kManyVariables)), itemOf(kBesideId, tools::bundleEntryJson())});
    catalogBytes = catalog.size();
    // Stops with a clear reason here instead of a failed load later. At about 12 bytes a variable
    // (950 KB / 80,000), roughly 88,000 variables would reach 1 MiB, so there is little room to
    // raise the count.
    if (catalogBytes > core::kPluginCatalogMaxBytes) failWith(QStringLiteral("the catalog passes its cap"));
    QFile file(path(QStringLiteral("www/workstation-plugins/current/catalog.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(catalog) != catalog.size()) failWith(QStringLiteral("cannot write the catalog"));
    // Closed before the container exists, so nothing of the catalog is still in QFile's buffer
    // when the first load asks for it.
    file.close();
    container = std::make_unique<platform::ProviderContainer>(
        testing_support::loopbackPluginServices(origin, certificates, path(QStringLiteral("diag"))));
    // The state's first load (on its first turn) reads the catalog, before anything is measured.
    testing_support::waitUntil(
        [&] { return manifest(kManyId).has_value() || container->read(core::workstationPluginManagerProvider).errorMessage; },
        kStepLimit);
    // The wait ends on a loaded entry or on an error message; this tells the two apart.
    if (!manifest(kManyId)) {
      failWith(QStringLiteral("the catalog did not load: ") +
               container->read(core::workstationPluginManagerProvider).errorMessage.value_or(QString()));
    }
  }
  // The disposal is asynchronous and is run to its end here, while the server, the folder and the
  // temporary HOME are still in place.
  ~ManyVariablesRig() {
    testing_support::runTask(container->disposeAsync(), kStepLimit);
    qputenv("HOME", previousHome);
  }

  std::shared_ptr<core::WorkstationPluginManagerNotifier> notifier() const {
    return container->notifier(core::workstationPluginManagerProvider);
  }
  // Reads the current state at each call and returns a copy, or nothing while no catalog is loaded
  // or when it lacks the id.
  std::optional<core::WorkstationPluginManifest> manifest(const QString& id) const {
    const auto state = container->read(core::workstationPluginManagerProvider);
    if (!state.catalog) return std::nullopt;
    for (const auto& manifest : state.catalog->plugins) {
      if (manifest.pluginId == id) return manifest;
    }
    return std::nullopt;
  }
  // The card's status and error after an action: the action's failure is the state's, not thrown.
  void requireStatus(const QString& id, core::WorkstationPluginRuntimeStatus status) const {
    // The first card with the id decides: the expected status returns, any other throws with the
    // card's own error text. Coming out of the loop means there was no such card.
    for (const auto& view : container->read(core::workstationPluginManagerProvider).plugins) {
      if (view.pluginId() != id) continue;
      if (view.status == status) return;
      failWith(id + QStringLiteral(": ") + core::label(view.status) + QStringLiteral(" ") +
               view.errorMessage.value_or(QString()));
    }
    failWith(id + QStringLiteral(": no card"));
  }
};

LazyRig<ManyVariablesRig> theManyVariablesRig;

// Unlike measure(), this hands the stall monitor to the step, which starts and stops it around the
// one action of interest. Preparation and clean-up then stay out of the stall. The monitor keeps
// its maximum over the iterations: stalls of 12, 31 and 18 ms are reported as 31.
template <typename Step>
void measureManyVariables(benchmark::State& state, Step step) {
  ManyVariablesRig* r = theManyVariablesRig.get();
  if (r == nullptr) {
    state.SkipWithError(theManyVariablesRig.failure().c_str());
    return;
  }
  StallMonitor stall;
  for (auto _ : state) {
    try {
      step(*r, state, stall);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.counters["stall_ms"] = double(stall.worstMillis());
  state.counters["catalog_KiB"] = double(r->catalogBytes) / 1024.0;
}

void BM_InstallManyVariables(benchmark::State& state) {
  measureManyVariables(state, [](ManyVariablesRig& r, benchmark::State& s, StallMonitor& stall) {
    // Copied before the monitor starts, so the search through the catalog is not part of the
    // stall. The rig's constructor has made sure that this entry is there.
    const core::WorkstationPluginManifest manifest = *r.manifest(kManyId);
    stall.start();
    testing_support::runTask(r.notifier()->installPlugin(manifest), kStepLimit);
    stall.stop();
    s.PauseTiming();
    // The notifier does not throw on failure, so without this check an install that failed early
    // would pass for a fast one.
    r.requireStatus(kManyId, core::WorkstationPluginRuntimeStatus::installed);
    testing_support::runTask(r.notifier()->uninstallPlugin(kManyId), kStepLimit);
    s.ResumeTiming();
  });
}

// A later registry write: the uninstall of the small package beside it rewrites the registry,
// which still holds the large entry.
void BM_RegistryWriteBesideManyVariables(benchmark::State& state) {
  measureManyVariables(state, [](ManyVariablesRig& r, benchmark::State& s, StallMonitor& stall) {
    // Paused from the start: both installs are preparation, and only the uninstall of the small
    // package is timed.
    s.PauseTiming();
    // The temporary manifest lives until the end of the full expression, so for the whole of
    // runTask.
    testing_support::runTask(r.notifier()->installPlugin(*r.manifest(kManyId)), kStepLimit);
    testing_support::runTask(r.notifier()->installPlugin(*r.manifest(kBesideId)), kStepLimit);
    r.requireStatus(kBesideId, core::WorkstationPluginRuntimeStatus::installed);
    s.ResumeTiming();
    stall.start();
    testing_support::runTask(r.notifier()->uninstallPlugin(kBesideId), kStepLimit);
    stall.stop();
    s.PauseTiming();
    r.requireStatus(kBesideId, core::WorkstationPluginRuntimeStatus::notInstalled);
    testing_support::runTask(r.notifier()->uninstallPlugin(kManyId), kStepLimit);
    s.ResumeTiming();
  });
}

// Wall time, because much of the work is done outside this thread, for one in the server's
// process. UseRealTime also adds "/real_time" to the name, which main() looks up; without it the
// lookups there would find nothing.
BENCHMARK(BM_PartDownload)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartSha256)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PartExtract)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Install)->Iterations(bench::smokeOr(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallManyVariables)->Iterations(bench::smokeOr(5, 1))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegistryWriteBesideManyVariables)->Iterations(bench::smokeOr(5, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds the custom counters to the times the base class keeps, under the same kind of shortened
// name, so main() can look both up alike.
class Reporter : public bench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A skipped benchmark leaves no entry, which main() takes as not measured. Aggregates of
      // repeated runs are left out too.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const char* counter : {"peak_MiB", "stall_ms", "catalog_KiB"}) {
        const auto found = run.counters.find(counter);
        benchmark::BenchmarkName name = run.run_name;
        // Makes "BM_Install/iterations:3/real_time" into "BM_Install/real_time", so the key is the
        // same in full and smoke runs.
        name.iterations.clear();
        if (found != run.counters.end()) counters[name.str()][counter] = found->second.value;
      }
    }
    // The base call fills nanos and prints the console table; without it both would be missing.
    RecordingReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace

int main(int argc, char** argv) {
  // Must exist before any rig is made, since the timers, processes and network requests depend on
  // it and its event loop.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both holders are static and would otherwise destroy their rigs after main() has returned, when
  // the application object is gone. The second rig still needs the event loop to dispose of its
  // container.
  theRig.reset();
  theManyVariablesRig.reset();
  const auto time = [&](const char* name) {
    const auto found = reporter.nanos.find(std::string(name) + "/real_time");
    return found == reporter.nanos.end() ? 0.0 : found->second;
  };
  // A benchmark that was filtered out or skipped counts as 0, so the ratio means something only
  // when all four ran. Parts of 800, 200 and 1,000 ms with an install of 2,400 ms give 1.20x,
  // within the goal of 1.30x.
  const double parts = time("BM_PartDownload") + time("BM_PartSha256") + time("BM_PartExtract");
  const double install = time("BM_Install");
  // The subscript adds an empty map when the install was not run, hence the count() checks before
  // each at() below.
  const auto& installCounters = reporter.counters["BM_Install/real_time"];
  std::printf("\n%lld MiB archive: install %.1f ms, parts alone %.1f ms (download %.1f + SHA-256 %.1f + extract %.1f)\n",
              static_cast<long long>(kArchiveBytes >> 20), install / 1e6, parts / 1e6, time("BM_PartDownload") / 1e6, time("BM_PartSha256") / 1e6,
              time("BM_PartExtract") / 1e6);
  std::printf("ratio %.2fx (goal <= 1.30x), install peak growth %.1f MiB (goal < 64), longest loop stall %.0f ms (goal <= 50)\n",
              parts > 0 ? install / parts : 0.0, installCounters.count("peak_MiB") ? installCounters.at("peak_MiB") : 0.0,
              installCounters.count("stall_ms") ? installCounters.at("stall_ms") : 0.0);
  // Gives -1 for a benchmark without a measurement, because 0 ms is a possible result. Finding the
  // name is not enough: the subscript for the many-variables install below can leave an entry with
  // no counters in it.
  const auto stallOf = [&](const char* name) {
    const auto found = reporter.counters.find(std::string(name) + "/real_time");
    return found == reporter.counters.end() || !found->second.count("stall_ms") ? -1.0 : found->second.at("stall_ms");
  };
  const auto& many = reporter.counters["BM_InstallManyVariables/real_time"];
  if (stallOf("BM_InstallManyVariables") >= 0) {
    std::printf("%d variables (catalog %.0f KiB): longest loop stall %.0f ms during the install, %.0f ms during a later "
                "registry write (goal <= 50)\n",
                kManyVariables, many.count("catalog_KiB") ? many.at("catalog_KiB") : 0.0,
                stallOf("BM_InstallManyVariables"), stallOf("BM_RegistryWriteBesideManyVariables"));
  }
  benchmark::Shutdown();
  return 0;
}
