// The firmware OTA client against the loopback update server (manifest and package over HTTPS
// with a private authority) and the loopback controller update service (plain HTTP).

#include "core/communication/io_errors.h"
#include "core/services/maintenance/firmware_ota_service.h"
#include "platform/async/durations.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/text_form.h"
#include "tools/ota_device/ota_device.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using tools::OtaDevice;
using tools::OtaDeviceAnswer;
using tools::TestCertificates;
using tools::UpdateServer;
using tools::UpdateServerResponse;

namespace {

const QString kFirmwareManifestPath = QStringLiteral("/hardware-halvorn/current/manifest.json");
// component() writes this path into the manifest's url and servePackage() sets the answer under
// it, so a download meets whatever servePackage() was last given.
const QString kPackagePath = QStringLiteral("/packages/kestrix-rpi-2.1.0.tar.gz");

// Builds a fixed pattern, so the same size gives the same digest in each run. Byte i is (i * 131 +
// 7) mod 256: 7, 138, then 269 - 256 = 13. As 131 is odd, the pattern repeats only after 256
// bytes, and a lost or shifted piece of the body changes the hash.
QByteArray packageBytes(qsizetype size) {
  QByteArray bytes(size, '\0');
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 131 + 7) & 0xff);
  return bytes;
}

// Lowercase hex, 64 characters, the form in which the manifest carries the digest.
std::string sha256Of(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// A failure as "kind: message": "ota" for FirmwareOtaException, "migration" for the migration
// signal, "format" for other format errors, "other" for the rest.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
  // C++ takes the first handler that fits, so std::exception has to stay last and the narrower
  // types above it keep their own prefix. The prefix is part of what the tests check: some
  // failures share one text and differ only in kind.
  try {
    runTask(std::move(task));
    return QStringLiteral("no failure");
  } catch (const FirmwareOtaException& e) {
    return QStringLiteral("ota: ") + e.message();
  } catch (const DeviceUpdaterMigrationRequired& e) {
    return QStringLiteral("migration: ") + QString::fromUtf8(e.what());
  } catch (const platform::FormatException& e) {
    return QStringLiteral("format: ") + QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QStringLiteral("other: ") + platform::errorText(e);
  }
}

// Gives a test its own temporary folder, update server, device and service, already wired together
// with a manifest that describes the served package. A test then changes one answer at a time and
// looks at how the service reacts.
class FirmwareOtaServiceTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    QDir(tempDir.path()).mkpath(QStringLiteral("downloads"));
    // The order from here on matters: listen() needs the certificates, server.url() is used once
    // the server listens, and manifestJson() reads the size and digest of the package, which must
    // be filled by then.
    certificates = TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    ASSERT_TRUE(device.listen());
    // With automatic off the device does not run through the upgrade by itself; a test moves it on
    // with reboot() and comeBack(), and so can look at the state in between.
    device.setApplyPlan(tools::OtaDeviceApplyPlan{.automatic = false});
    // Larger than the upload keeps queued at once, so the rest of the body goes out as the socket drains.
    package = packageBytes(2'000'000);
    servePackage(package);
    serveManifest(manifestJson());
    // The private authority is handed over explicitly, since the loopback server's certificate is
    // signed by an authority made for this test.
    service = std::make_unique<FirmwareOtaService>(server.url(kFirmwareManifestPath), QStringLiteral("halvorn"),
                                                   QList<QSslCertificate>{certificates.authority}, downloads());
  }

  QString downloads() const { return path(QStringLiteral("downloads")); }
  // Hidden files are listed too, so a leftover with a leading dot would also count.
  QStringList leftFiles() const { return QDir(downloads()).entryList(QDir::Files | QDir::Hidden); }

  // Takes digest and size from the bytes themselves, so the component is true to the package
  // unless a test serves other bytes afterwards. The url stays the same for both boards.
  ordered_json component(const QByteArray& bytes, const QString& board = QStringLiteral("rpi5")) const {
    return ordered_json{{"targetPlatform", board.toStdString()},
                        {"name", board == QLatin1String("rpi5") ? "kestrix-rpi" : "kestrix-rdk-x5"},
                        {"arch", "aarch64"},
                        {"sha256", sha256Of(bytes)},
                        {"size", bytes.size()},
                        {"url", server.url(kPackagePath).toString().toStdString()}};
  }

  // Describes the current value of package, so a call made before package is set would announce an
  // empty one. The version is free to choose and appears neither in the url nor in the served
  // bytes.
  ordered_json manifestJson(const std::string& version = "2.1.0") const {
    return ordered_json{{"product", "halvorn"},
                        {"channel", "hardware-halvorn"},
                        {"version", version},
                        {"components", ordered_json::array({component(package)})},
                        {"releaseNotes", ordered_json::array({"修复关节抖动"})},
                        {"minBootstrapVersion", "2.0.0"}};
  }

  void serveManifest(const ordered_json& json) {
    server.setResponse(kFirmwareManifestPath, UpdateServerResponse::json(QByteArray::fromStdString(json.dump())));
  }
  // The response is taken by value and only its body is replaced, so a caller can set status,
  // chunking, a false length or a stall and still pass the bytes separately.
  void servePackage(const QByteArray& bytes, UpdateServerResponse response = {}) {
    response.body = bytes;
    server.setResponse(kPackagePath, response);
  }

  // Fetches the ordinary release for rpi5, not the migration one. Most tests use it as their
  // starting point, and it throws if the served manifest is refused.
  FirmwareOtaManifest manifest() { return runTask(service->fetchManifest(false, QStringLiteral("rpi5"))); }

  // Members are destroyed from the bottom up: the service goes first, while the server and the
  // device it talks to still exist. The temporary folder belongs to the base class and outlives
  // them.
  TestCertificates certificates;
  UpdateServer server;
  OtaDevice device;
  QByteArray package;
  std::unique_ptr<FirmwareOtaService> service;
};

// Walks one upgrade in the order the device expects: info, manifest, preflight, download,
// verification, upload, apply, then status across a reboot. Later steps rely on earlier ones, so
// they stay in a single test.
TEST_F(FirmwareOtaServiceTest, UpgradesTheDeviceStepByStep) {
  const DeviceOtaInfo info = runTask(service->fetchDeviceInfo(device.host(), device.port()));
  EXPECT_EQ(info.swVersion, QStringLiteral("2.0.9"));
  EXPECT_EQ(info.targetPlatform, QStringLiteral("rpi5"));
  EXPECT_EQ(info.controllerId, QStringLiteral("rdk-0123456789abcdef"));

  const FirmwareOtaManifest release = manifest();
  EXPECT_EQ(release.targetVersion, QStringLiteral("2.1.0"));
  // The device info came from the controller's own service, so the manifest is the first request
  // the update server has seen.
  EXPECT_EQ(server.requests().first().header("Accept"), "application/json");
  EXPECT_TRUE(FirmwareOtaService::isRemoteNewer(info.swVersion, release.targetVersion));

  runTask(service->preflight(device.host(), release, device.port()));
  // The keys are compared as a list, so their order counts too, and an added or missing key fails
  // the test.
  const std::vector<std::string> preflightKeys{"targetVersion", "sha256", "size", "arch", "targetPlatform", "product",
                                               "minBootstrapVersion"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : device.lastPreflight().items()) keys.push_back(key);
  EXPECT_EQ(keys, preflightKeys);
  EXPECT_EQ(device.lastPreflight()["size"], package.size());

  QList<double> downloaded;
  FirmwarePackageFile file =
      runTask(service->downloadPackage(release, [&](double p) { downloaded.append(p); }));
  ASSERT_FALSE(file.isNull());
  EXPECT_EQ(file.size(), package.size());
  // Asking for an unencoded body keeps the received bytes comparable with the size and digest in
  // the manifest.
  EXPECT_EQ(server.requests().last().header("Accept-Encoding"), "identity");
  // A private file with a random name in the download folder.
  const QFileInfo where(file.path());
  EXPECT_EQ(where.absolutePath(), QDir(downloads()).absolutePath());
  // The package's name, then the id of this process (a later start removes the files of processes
  // that have gone), then the random part.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Akestrix-rpi-2\\.1\\.0\\.tar\\.gz-palomet-%1-[A-Za-z0-9]{12}\\.part\\z")
                                     .arg(QCoreApplication::applicationPid()))
                  .match(where.fileName())
                  .hasMatch())
      << where.fileName().toStdString();
  // Masks the permissions down to group and other, read and write; an empty result means none of
  // these four bits is set.
  EXPECT_EQ(where.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                   QFileDevice::WriteOther),
            QFileDevice::Permissions());
  // Checked before last(), which must not be called on an empty list. Progress may repeat a value
  // but never step back, and it ends at exactly 1.0.
  ASSERT_FALSE(downloaded.isEmpty());
  EXPECT_DOUBLE_EQ(downloaded.last(), 1.0);
  EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));

  runTask(service->verifyPackage(release, file));
  EXPECT_TRUE(QFileInfo::exists(file.path()));

  QList<double> uploaded;
  runTask(service->uploadPackage(device.host(), release, [&](double p) { uploaded.append(p); }, file, device.port()));
  // lastUpload() is empty until the device has received a package, so this has to hold before it
  // is dereferenced.
  ASSERT_TRUE(device.lastUpload().has_value());
  const tools::OtaDeviceUpload& upload = *device.lastUpload();
  EXPECT_TRUE(upload.accepted);
  EXPECT_EQ(upload.size, package.size());
  // The device's digest is made from the bytes that arrived, so this compares the body end to end
  // and not just its length.
  EXPECT_EQ(upload.sha256.toStdString(), sha256Of(package));
  EXPECT_EQ(upload.fileField, "package");
  EXPECT_EQ(upload.fileName, "kestrix-rpi-2.1.0.tar.gz");
  EXPECT_EQ(upload.fields.value("targetVersion"), "2.1.0");
  EXPECT_EQ(upload.fields.value("product"), "halvorn");
  EXPECT_EQ(upload.fields.value("targetPlatform"), "rpi5");
  // At least two reports show that progress is given along the way and not only at the end, in
  // contrast to the empty package further down.
  ASSERT_GE(uploaded.size(), 2);
  EXPECT_DOUBLE_EQ(uploaded.last(), 1.0);

  runTask(service->apply(device.host(), release, device.port()));
  EXPECT_EQ(device.lastApply()["targetVersion"], "2.1.0");
  EXPECT_EQ(runTask(service->fetchStatus(device.host(), device.port())).state, QStringLiteral("applying"));
  device.reboot();
  // A device that is down gives a plain connection error, not a FirmwareOtaException. The kind
  // "other" thus separates a reboot in progress from a device that answered with a refusal.
  EXPECT_TRUE(failureOf(service->fetchStatus(device.host(), device.port())).startsWith(QStringLiteral("other: ")));
  device.comeBack();
  const DeviceOtaStatus done = runTask(service->fetchStatus(device.host(), device.port()));
  EXPECT_EQ(done.state, QStringLiteral("success"));
  EXPECT_EQ(done.currentVersion, QStringLiteral("2.1.0"));

  // The path is copied first, because the handle no longer has it after the next line. Assigning
  // an empty handle over the one that owns the file deletes the file; the upload and apply before
  // it had left it in place.
  const QString kept = file.path();
  file = FirmwarePackageFile();
  EXPECT_FALSE(QFileInfo::exists(kept));
  EXPECT_TRUE(leftFiles().isEmpty());
}

TEST_F(FirmwareOtaServiceTest, ManifestFailures) {
  // One case: arrange sets the server's answer, migration is the flag passed to fetchManifest(),
  // and expected is the start of the failure text.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool migration;
    QString expected;
  };
  const auto serveRaw = [this](const QByteArray& body, int status = 200) {
    server.setResponse(kFirmwareManifestPath, UpdateServerResponse::json(body, status));
  };
  // The outer manifest offers 2.1.0, the nested one 2.1.1, so the version that comes back tells
  // which of the two was read. The nested one goes from protocol 1 to 2; a copy of it that leads
  // to 3 is refused.
  ordered_json migration = manifestJson("2.1.0");
  migration["updaterMigration"] = manifestJson("2.1.1");
  migration["updaterMigration"]["fromProtocol"] = 1;
  migration["updaterMigration"]["toProtocol"] = 2;
  ordered_json wrongMigration = migration;
  wrongMigration["updaterMigration"]["toProtocol"] = 3;
  ordered_json foreign = manifestJson();
  foreign["channel"] = "hardware-humanoid";
  // The lambdas capture by reference, so the manifests above must live until the loop has run. The
  // last row is one byte over 1 MiB (1,048,576 + 1). The two migration rows give the same text
  // whether the object is absent or leads to the wrong protocol.
  const std::vector<Row> rows = {
      {"status", [&] { serveRaw("{}", 404); }, false, "ota: 拉取 OTA manifest 失败：HTTP 404"},
      {"array", [&] { serveRaw("[]"); }, false, "ota: OTA manifest 格式错误"},
      // (A portal's or a proxy's page in place of the manifest: the server that answered is named.)
      {"not json", [&] { serveRaw("<html><body>请先登录</body></html>"); }, false,
       "ota: 更新服务器响应格式错误：OTA manifest 不是有效的 JSON"},
      {"cut json", [&] { serveRaw("{"); }, false, "ota: 更新服务器响应格式错误：OTA manifest 不是有效的 JSON"},
      {"channel", [&] { serveManifest(foreign); }, false, "ota: 固件产品或更新渠道不匹配"},
      {"no migration", [&] { serveManifest(manifestJson()); }, true, "ota: 当前设备暂未提供一键迁移包，请联系技术支持"},
      {"wrong migration", [&] { serveManifest(wrongMigration); }, true, "ota: 当前设备暂未提供一键迁移包，请联系技术支持"},
      {"stall", [&] {
         UpdateServerResponse r;
         r.stallBeforeHead = true;
         server.setResponse(kFirmwareManifestPath, r);
       }, false, "ota: 拉取 OTA manifest 超时"},
      {"too large", [&] { serveRaw(QByteArray(1'048'577, ' ')); }, false, "ota: 拉取 OTA manifest 失败："},
  };
  for (const Row& row : rows) {
    row.arrange();
    // Only the stalled reply waits out the limit; the others keep room for a busy machine.
    platform::ScopedDurationOverride limit(kFirmwareManifestTimeout,
                                           std::string_view(row.name) == "stall" ? 200ms : 20000ms);
    const QString failure = failureOf(service->fetchManifest(row.migration, QStringLiteral("rpi5")));
    // Compared by its beginning, since the expected text of the oversized row is only the fixed
    // part. The separate check of "ota: " holds for each row on its own.
    EXPECT_TRUE(failure.startsWith(QStringLiteral("ota: ")) && failure.startsWith(row.expected))
        << row.name << ": " << failure.toStdString();
  }
  // The migration object is a manifest of its own.
  serveManifest(migration);
  // The same body is read twice: with the flag the nested manifest is returned, without it the
  // outer one.
  EXPECT_EQ(runTask(service->fetchManifest(true, QStringLiteral("rpi5"))).targetVersion, QStringLiteral("2.1.1"));
  EXPECT_EQ(runTask(service->fetchManifest(false, QStringLiteral("rpi5"))).targetVersion, QStringLiteral("2.1.0"));

  // A plain http address is refused before anything is sent.
  const qsizetype before = server.requests().size();
  // Only the scheme is changed; host and port still lead to the listening server. The unchanged
  // request count below therefore shows that the refusal came before any request reached it.
  QUrl plain = server.url(kFirmwareManifestPath);
  plain.setScheme(QStringLiteral("http"));
  FirmwareOtaService insecure(plain, QStringLiteral("halvorn"), {}, downloads());
  EXPECT_EQ(failureOf(insecure.fetchManifest(false, QStringLiteral("rpi5"))),
            QStringLiteral("ota: OTA manifest 地址必须使用 HTTPS"));
  EXPECT_EQ(server.requests().size(), before);
}

// Tells three outcomes for the device's info apart: a signal that the updater must be migrated, a
// format error, and a refusal. Protocols 1 and 3 give the same text, and only the kind says that 1
// can be migrated and 3 cannot. For an old updater, a foreign product or an empty version is
// reported in place of the migration signal.
TEST_F(FirmwareOtaServiceTest, DeviceInfoFailuresAndMigrationSignal) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    QString expected;
    bool silent = false;  // it never answers: the short limit ends the wait
  };
  // Only the silent device meets the short limit: a device that answers gets the whole 12 s, so
  // that a busy machine holding the test up never turns its answer into a time-out.
  const std::vector<Row> rows = {
      {"old updater", [&] { device.setLegacyUpdater(true); }, "migration: 设备需要先完成产品升级程序迁移"},
      {"protocol 1", [&] { device.setInfoPatch({{"updaterProtocol", 1}}); }, "migration: 设备需要先完成产品升级程序迁移"},
      {"protocol 3", [&] { device.setInfoPatch({{"updaterProtocol", 3}}); }, "format: 设备需要先完成产品升级程序迁移"},
      {"other product", [&] { device.setProduct(QStringLiteral("humanoid")); }, "ota: 设备产品与当前应用不匹配"},
      {"old updater of another product", [&] {
         device.setLegacyUpdater(true);
         device.setInfoPatch({{"releaseProduct", "humanoid"}});
       }, "ota: 设备产品与当前应用不匹配"},
      {"old updater incomplete", [&] {
         device.setLegacyUpdater(true);
         device.setInfoPatch({{"sw_version", ""}});
       }, "format: 设备升级信息不完整，无法自动迁移"},
      {"no version", [&] { device.setInfoPatch({{"sw_version", nullptr}}); }, "format: 设备缺少 sw_version"},
      {"port text", [&] { device.setInfoPatch({{"ota_http_port", "8890"}}); }, "no failure"},
      {"port zero", [&] { device.setInfoPatch({{"ota_http_port", 0}}); }, "format: 设备缺少合法 ota_http_port"},
      {"status", [&] { device.setAnswer("/ota/info", OtaDeviceAnswer{500, {{"ok", true}}}); }, "ota: 读取设备 OTA 信息失败：HTTP 500"},
      {"array", [&] { device.setAnswer("/ota/info", OtaDeviceAnswer{200, ordered_json::array()}); }, "ota: 设备 OTA 信息格式错误"},
      {"not json", [&] { device.setAnswer("/ota/info", OtaDeviceAnswer{200, {}, QByteArray("<html>")}); },
       "ota: 设备响应格式错误：OTA 信息不是有效的 JSON"},
      {"too large", [&] { device.setAnswer("/ota/info", OtaDeviceAnswer{200, {}, QByteArray(1'048'577, ' ')}); },
       "ota: 设备响应过大，已停止读取"},
      {"silent", [&] { device.setSilent("/ota/info"); }, "ota: 读取设备 OTA 信息超时"},
      {"refused", [&] { device.close(); }, "other: "},
  };
  for (const Row& row : rows) {
    // Puts back what an earlier row may have changed, so rows do not depend on each other. A
    // closed device is not reopened here, which is why the row that closes it must remain the last
    // one.
    device.setLegacyUpdater(false);
    device.setProduct(QStringLiteral("halvorn"));
    device.setInfoPatch(ordered_json::object());
    device.clearAnswers();
    device.setSilent("/ota/info", false);
    row.arrange();
    const QString failure = failureOf(service->fetchDeviceInfo(device.host(), device.port()));
    EXPECT_TRUE(failure.startsWith(row.expected)) << row.name << ": " << failure.toStdString();
  }
  // The migration signal carries what the old updater reported.
  OtaDevice legacy;
  // A second device is needed because the last row closed the fixture's own. The service is not
  // bound to one device: host and port are given with each call.
  ASSERT_TRUE(legacy.listen());
  legacy.setLegacyUpdater(true);
  legacy.setVersion(QStringLiteral("1.8.0"));
  // Caught here and not through failureOf(), which keeps only the text and would lose the legacy
  // info the exception carries.
  try {
    runTask(service->fetchDeviceInfo(legacy.host(), legacy.port()));
    ADD_FAILURE() << "no migration signal";
  } catch (const DeviceUpdaterMigrationRequired& signal) {
    EXPECT_EQ(signal.legacyInfo().swVersion, QStringLiteral("1.8.0"));
    EXPECT_EQ(signal.legacyInfo().controllerId, QStringLiteral("rdk-0123456789abcdef"));
  }
}

// Pins the message for each listed reason code. Several codes share one text, for example
// request_too_large and package_too_large. A null, absent or "failed" reason gives the bare
// failure text, while an unknown code is appended to it, so that disk_on_fire stays visible to the
// user.
TEST(FirmwareOtaReasonTable, TranslatesEveryReason) {
  const std::vector<std::pair<std::optional<QString>, QString>> rows = {
      {QStringLiteral("busy"), "设备当前忙碌，请先断开连接并停止机械臂进程"},
      {QStringLiteral("arm_group_running"), "设备仍在运行机械臂进程，请先断开并停止控制"},
      {QStringLiteral("motion_interlock_busy"), "机械臂或腰部仍持有运动控制权，无法进入升级维护状态"},
      {QStringLiteral("ota_in_progress"), "设备已有 OTA 任务在执行"},
      {QStringLiteral("downgrade_not_allowed"), "目标版本不高于当前版本，已拒绝降级"},
      {QStringLiteral("bootstrap_too_old"), "设备基座版本过旧，需要先人工升级基座"},
      {QStringLiteral("insufficient_space"), "设备剩余空间不足，无法执行升级"},
      {QStringLiteral("arch_mismatch"), "升级包架构与设备不匹配"},
      {QStringLiteral("target_platform_mismatch"), "升级包目标平台与当前设备不匹配"},
      {QStringLiteral("invalid_target_platform"), "设备拒绝了无效的目标平台参数"},
      {QStringLiteral("sha256_mismatch"), "升级包校验失败，SHA256 不匹配"},
      {QStringLiteral("package_not_uploaded"), "设备端未找到已上传的升级包"},
      {QStringLiteral("invalid_request"), "升级请求参数不完整"},
      {QStringLiteral("request_too_large"), "升级请求超过设备允许大小"},
      {QStringLiteral("package_too_large"), "升级请求超过设备允许大小"},
      {QStringLiteral("product_identity_missing"), "固件产品与设备不匹配"},
      {QStringLiteral("product_kind_mismatch"), "固件产品与设备不匹配"},
      {QStringLiteral("controlled_updater_migration_required"), "请先由维护人员安装产品升级程序"},
      {QStringLiteral("device_identity_invalid"), "设备身份或板型校验失败，请检查配置"},
      {QStringLiteral("controller_identity_mismatch"), "设备身份或板型校验失败，请检查配置"},
      {QStringLiteral("board_identity_unavailable"), "设备身份或板型校验失败，请检查配置"},
      {QStringLiteral("rollback_failed"), "升级失败且旧版本未通过恢复检查，请联系维护人员"},
      {QStringLiteral("rolled_back"), "升级失败，设备已自动回滚到上一版本"},
      {QStringLiteral("failed"), "升级失败"},
      {QString(), "升级失败"},
      {std::nullopt, "升级失败"},
      {QStringLiteral("disk_on_fire"), "升级失败：disk_on_fire"},
  };
  for (const auto& [reason, message] : rows) {
    EXPECT_EQ(firmwareOtaReasonMessage(reason), message) << reason.value_or(QStringLiteral("<absent>")).toStdString();
  }
}

// Checks how a refusal from the device becomes a message. An answer with status 500 or 409 fails
// even if ok is true, and with status 200 ok must be the boolean true: the text "true" is refused.
TEST_F(FirmwareOtaServiceTest, RefusedPostsCarryTheirReason) {
  struct Row {
    const char* path;
    OtaDeviceAnswer answer;
    QString expected;
  };
  // The braces hold status, JSON body and, where given, raw bytes sent in place of JSON. For
  // "busy" the more precise busyReason wins when present. A reason that is not text still shows
  // up: the number 42 becomes "42" after the general message.
  const std::vector<Row> rows = {
      {"/ota/preflight", {200, {{"ok", false}, {"reason", "busy"}, {"busyReason", "arm_group_running"}}},
       "ota: 设备仍在运行机械臂进程，请先断开并停止控制"},
      {"/ota/preflight", {200, {{"ok", false}, {"reason", "busy"}}}, "ota: 设备当前忙碌，请先断开连接并停止机械臂进程"},
      {"/ota/preflight", {500, {{"ok", true}}}, "ota: 升级失败"},
      {"/ota/preflight", {409, {{"ok", true}, {"reason", "ota_in_progress"}}}, "ota: 设备已有 OTA 任务在执行"},
      {"/ota/preflight", {200, {{"ok", "true"}}}, "ota: 升级失败"},
      {"/ota/preflight", {200, {{"ok", false}, {"reason", 42}}}, "ota: 升级失败：42"},
      {"/ota/preflight", {200, ordered_json::array({true})}, "ota: 设备响应格式错误"},
      {"/ota/preflight", {200, {}, QByteArray("ok")}, "ota: 设备响应格式错误"},
      {"/ota/apply", {500, {{"ok", true}, {"reason", "insufficient_space"}}}, "ota: 设备剩余空间不足，无法执行升级"},
      {"/ota/upload", {400, {{"ok", false}, {"reason", "rolled_back"}}}, "ota: 升级失败，设备已自动回滚到上一版本"},
  };
  // Fetched once; the rows change only the device's answers, so the same release serves for them
  // all.
  const FirmwareOtaManifest release = manifest();
  const QString emptyPackage = path(QStringLiteral("empty.bin"));
  for (const Row& row : rows) {
    device.clearAnswers();
    device.setAnswer(QString::fromLatin1(row.path), row.answer);
    QString failure;
    if (QLatin1String(row.path) == QLatin1String("/ota/preflight")) {
      failure = failureOf(service->preflight(device.host(), release, device.port()));
    } else if (QLatin1String(row.path) == QLatin1String("/ota/apply")) {
      failure = failureOf(service->apply(device.host(), release, device.port()));
    } else {
      // Creates the empty file anew for the row, because adopt() hands it to a handle that deletes
      // it when done.
      QFile(emptyPackage).open(QIODevice::WriteOnly);
      failure = failureOf(service->uploadPackage(device.host(), release, {}, FirmwarePackageFile::adopt(emptyPackage),
                                                 device.port()));
    }
    EXPECT_EQ(failure, row.expected) << row.path << " " << row.answer.body.dump();
  }
  // The device's own checks: apply before any upload; a package of another product.
  device.clearAnswers();
  // With the canned answers cleared the device decides for itself. The upload row above was
  // answered with a canned refusal, so the device still holds no package.
  EXPECT_EQ(failureOf(service->apply(device.host(), release, device.port())), QStringLiteral("ota: 设备端未找到已上传的升级包"));
  FirmwareOtaManifest other = release;
  other.product = QStringLiteral("humanoid");
  EXPECT_EQ(failureOf(service->preflight(device.host(), other, device.port())), QStringLiteral("ota: 固件产品与当前应用不匹配"));
  platform::ScopedDurationOverride fast(kFirmwareApplyTimeout, 200ms);
  device.setSilent("/ota/apply");
  // The text does not say that the upgrade failed, only to ask for the state later: after a
  // time-out the caller cannot know whether the device took the request.
  EXPECT_EQ(failureOf(service->apply(device.host(), release, device.port())),
            QStringLiteral("ota: 应用升级超时，请稍后查询设备 OTA 状态"));
}

// Holds the downloaded length against the size in the manifest, for bodies whose end is marked in
// different ways, and checks that the download folder is empty after failure and success alike.
TEST_F(FirmwareOtaServiceTest, DownloadsThatDoNotMatchTheManifestLeaveNoFile) {
  struct Row {
    const char* name;
    QByteArray body;
    UpdateServerResponse response;
    QString expected;
  };
  // A chunked reply carries no total length, so a wrong size can only show while the bytes are
  // counted. With 65,536 bytes a piece the package goes out in 31 pieces.
  const auto chunked = [] {
    UpdateServerResponse r;
    r.chunked = true;
    r.pieceSize = 65'536;
    return r;
  };
  UpdateServerResponse untilClosed;
  // Without a length or chunks, the close of the connection is the only mark of the end, and a cut
  // body looks like a complete one until it is compared with the manifest.
  untilClosed.closeDelimited = true;
  UpdateServerResponse lying;
  // Announces 2,000,001 bytes while the manifest says 2,000,000 and just as many are served.
  lying.announcedLength = package.size() + 1;
  UpdateServerResponse missing;
  missing.status = 404;
  UpdateServerResponse stalled = chunked();
  // Stops after 100,000 of 2,000,000 bytes, so the time-out meets a download that has already
  // written part of its file.
  stalled.stallAfterBytes = 100'000;
  UpdateServerResponse silent;
  silent.stallBeforeHead = true;
  // Short enough for the stalled rows, long enough that a busy machine's pause is no stall.
  platform::ScopedDurationOverride fast(kFirmwareDownloadGap, 1500ms);
  const std::vector<Row> rows = {
      {"one byte long, no length", package + "x", chunked(), "ota: 下载 OTA 包大小超过 manifest 声明"},
      {"one byte short, no length", package.chopped(1), chunked(), "ota: 下载 OTA 包大小与 manifest 不一致"},
      {"exact, no length", package, chunked(), "no failure"},
      // The package is more than the download reads ahead: the last bytes still arrive after the close.
      {"exact, until the connection closes", package, untilClosed, "no failure"},
      {"one byte short, until the connection closes", package.chopped(1), untilClosed,
       "ota: 下载 OTA 包大小与 manifest 不一致"},
      {"false length", package, lying, "ota: 下载 OTA 包大小与 manifest 不一致"},
      {"not found", package, missing, "ota: 下载 OTA 包失败：HTTP 404"},
      {"stalled body", package, stalled, "ota: 下载升级包超时"},
      {"no head", package, silent, "ota: 下载升级包超时"},
  };
  // The manifest keeps describing the full package while the rows change only what is served,
  // which is what creates the mismatch.
  const FirmwareOtaManifest release = manifest();
  for (const Row& row : rows) {
    servePackage(row.body, row.response);
    const QString failure = failureOf(service->downloadPackage(release, {}));
    EXPECT_EQ(failure, row.expected) << row.name;
    // This holds for the successful rows too: failureOf() drops the returned handle, and the file
    // goes with it.
    EXPECT_TRUE(leftFiles().isEmpty()) << row.name << ": " << leftFiles().join(' ').toStdString();
  }

  // The size limit is checked before any request: 4 GiB is allowed, one byte more is not.
  servePackage(package, missing);
  FirmwareOtaManifest huge = release;
  // Exactly 2^32 bytes. The HTTP 404 is the proof that the size passed the check and a request was
  // made, without having to serve a body that large.
  huge.size = 4'294'967'296;
  EXPECT_EQ(failureOf(service->downloadPackage(huge, {})), QStringLiteral("ota: 下载 OTA 包失败：HTTP 404"));
  const qsizetype before = server.requests().size();
  huge.size = 4'294'967'297;
  EXPECT_EQ(failureOf(service->downloadPackage(huge, {})),
            QStringLiteral("ota: OTA 包超过允许的大小上限：4294967296 字节"));
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(leftFiles().isEmpty());
}

// Checks the digest in both places that compute it, the service and the device, and then the
// upload of a package with no bytes.
TEST_F(FirmwareOtaServiceTest, VerificationAndUploadChecks) {
  FirmwareOtaManifest release = manifest();
  {
    FirmwarePackageFile file = runTask(service->downloadPackage(release, {}));
    FirmwareOtaManifest forged = release;
    // Has the length of a real digest but is not that of the package, so the comparison itself
    // must fail and not the format.
    forged.sha256 = QString(64, QLatin1Char('0'));
    EXPECT_EQ(failureOf(service->verifyPackage(forged, file)), QStringLiteral("ota: 下载包校验失败：SHA256 不匹配"));
    // A failed check leaves the file alone; it is the handle's end at the closing brace that
    // removes it, as the empty folder below shows.
    EXPECT_TRUE(QFileInfo::exists(file.path()));
    // The device hashes what it receives and refuses a package that is not the announced one.
    runTask(service->preflight(device.host(), forged, device.port()));
    EXPECT_EQ(failureOf(service->uploadPackage(device.host(), forged, {}, file, device.port())),
              QStringLiteral("ota: 升级包校验失败，SHA256 不匹配"));
  }
  EXPECT_TRUE(leftFiles().isEmpty());

  // An empty package reports no progress while it goes, and 1.0 once the device took it.
  const QString emptyPackage = path(QStringLiteral("empty.bin"));
  QFile(emptyPackage).open(QIODevice::WriteOnly);
  release.sha256 = QString::fromStdString(sha256Of(QByteArray()));
  OtaDevice fresh;
  // A second device that has seen no preflight, so the forged digest announced to the first one
  // plays no part here.
  ASSERT_TRUE(fresh.listen());
  QList<double> progress;
  runTask(service->uploadPackage(fresh.host(), release, [&](double p) { progress.append(p); },
                                 FirmwarePackageFile::adopt(emptyPackage), fresh.port()));
  EXPECT_EQ(progress, QList<double>{1.0});
  // adopt() takes ownership of a file wherever it lies: this one is outside the download folder
  // and is deleted all the same.
  EXPECT_FALSE(QFileInfo::exists(emptyPackage));
}

TEST_F(FirmwareOtaServiceTest, StatusFailures) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    QString expected;
    bool silent = false;  // it never answers: the short limit ends the wait
  };
  // Only the silent device meets the short limit: a device that answers gets the whole 12 s, so
  // that a busy machine holding the test up never turns its answer into a time-out.
  const std::vector<Row> rows = {
      {"status", [&] { device.setAnswer("/ota/status", {500, {{"state", "success"}}}); }, "ota: 查询 OTA 状态失败：HTTP 500"},
      {"array", [&] { device.setAnswer("/ota/status", {200, ordered_json::array()}); }, "ota: 设备 OTA 状态格式错误"},
      {"not json", [&] { device.setAnswer("/ota/status", {200, {}, QByteArray("<html><body>502</body></html>")}); },
       "ota: 设备响应格式错误：OTA 状态不是有效的 JSON"},
      {"no version", [&] { device.setAnswer("/ota/status", {200, {{"state", "applying"}}}); }, "format: 设备缺少 currentVersion"},
      {"silent", [&] { device.setSilent("/ota/status"); }, "ota: 查询 OTA 状态超时", true},
      {"rebooting", [&] { device.reboot(); }, "other: "},
  };
  // Between rows only the canned answers are cleared. The rows that silence or reboot the device
  // therefore come last, with the reboot at the very end, as nothing here brings the device back.
  for (const Row& row : rows) {
    device.clearAnswers();
    row.arrange();
    // The optional lets the override exist only for the silent row, yet live until the request
    // below has ended; a plain object inside the if would be gone before it.
    std::optional<platform::ScopedDurationOverride> fast;
    if (row.silent) fast.emplace(kFirmwareDeviceTimeout, 200ms);
    const QString failure = failureOf(service->fetchStatus(device.host(), device.port()));
    EXPECT_TRUE(failure.startsWith(row.expected)) << row.name << ": " << failure.toStdString();
  }
}

// The server stops after 1000 bytes, so the download can end only by dispose() or by the time-out.
// The kind "other" shows it was the former, since a time-out would read "ota: ".
TEST_F(FirmwareOtaServiceTest, DisposeEndsADownloadAndLeavesNoFile) {
  UpdateServerResponse stalled;
  stalled.stallAfterBytes = 1000;
  servePackage(package, stalled);
  const FirmwareOtaManifest release = manifest();
  auto download = service->downloadPackage(release, {});
  bool disposed = false;
  // The timer fires while runTask() runs the event loop, so dispose() is called with the download
  // suspended in the middle of its work.
  QTimer::singleShot(50ms, [&] {
    disposed = true;
    service->dispose();
  });
  EXPECT_TRUE(failureOf(std::move(download)).startsWith(QStringLiteral("other: ")));
  // Rules out that the download failed on its own before the timer fired.
  EXPECT_TRUE(disposed);
  EXPECT_TRUE(leftFiles().isEmpty());
}

// The way out of the program cuts what a step waits on: a download (no file left), an upload
// waiting for the device's answer, a check of the package under way. The service goes on.
TEST_F(FirmwareOtaServiceTest, AbortRequestsCutsTheStepInFlight) {
  UpdateServerResponse stalled;
  stalled.stallAfterBytes = 1000;
  servePackage(package, stalled);
  const FirmwareOtaManifest release = manifest();
  bool started = false;
  auto download = service->downloadPackage(release, [&](double) { started = true; });
  // A first progress report means that bytes have arrived, so the cut meets a running transfer and
  // not one still connecting.
  ASSERT_TRUE(testing_support::waitUntil([&] { return started; }));
  service->abortRequests();
  EXPECT_TRUE(failureOf(std::move(download)).startsWith(QStringLiteral("other: ")));
  EXPECT_TRUE(leftFiles().isEmpty());

  servePackage(package);
  FirmwarePackageFile file = runTask(service->downloadPackage(release, {}));
  runTask(service->preflight(device.host(), release, device.port()));
  device.setSilent("/ota/upload");
  auto upload = service->uploadPackage(device.host(), release, {}, file, device.port());
  // Waits until the device has logged the request. As it never replies, the upload is then held up
  // by the missing answer.
  ASSERT_TRUE(testing_support::waitUntil([&] { return device.requests().contains(QStringLiteral("POST /ota/upload")); }));
  service->abortRequests();
  EXPECT_TRUE(failureOf(std::move(upload)).startsWith(QStringLiteral("other: ")));

  // A check that began before the cut fails; one after it runs.
  auto check = service->verifyPackage(release, file);
  service->abortRequests();
  EXPECT_TRUE(failureOf(std::move(check)).startsWith(QStringLiteral("other: ")));
  runTask(service->verifyPackage(release, file));
  device.setSilent("/ota/upload", false);
  // Completes with the same file and service after three cuts: abortRequests() ends what is in
  // flight but, unlike a final shutdown, leaves the service and the package usable.
  runTask(service->uploadPackage(device.host(), release, {}, file, device.port()));
  EXPECT_TRUE(device.lastUpload() && device.lastUpload()->accepted);
}

// A process killed during an upload leaves its package behind: the next start removes the
// packages of processes that no longer run, and nothing else.
TEST_F(FirmwareOtaServiceTest, StalePackagesOfEndedProcessesGoAtStart) {
  QProcess ended;
  ended.start(QStringLiteral("true"), {});
  ASSERT_TRUE(ended.waitForStarted());
  // Must be read while the process is known to QProcess, which reports 0 once it has finished.
  // waitForFinished() then collects the child, so the system no longer lists its id as running.
  const qint64 deadPid = ended.processId();
  ASSERT_TRUE(ended.waitForFinished());

  const QString folder = path(QStringLiteral("stale"));
  QDir(tempDir.path()).mkpath(QStringLiteral("stale"));
  const auto make = [&](const QString& name) {
    QFile file(QDir(folder).filePath(name));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns the
    // path. The file is closed when the lambda ends.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("partial package");
    return file.fileName();
  };
  // The one name that meets all conditions: the marker, the id of an ended process, twelve letters
  // or digits and the ending .part. The names to be kept below miss one of these each.
  const QString stale = make(QStringLiteral("kestrix-rpi-2.1.0.tar.gz-palomet-%1-aB3dE5gH7jK9.part").arg(deadPid));
  const QStringList kept = {
      make(QStringLiteral("kestrix-rpi-2.1.0.tar.gz-palomet-%1-aB3dE5gH7jK9.part").arg(QCoreApplication::applicationPid())),
      make(QStringLiteral("kestrix-rpi-2.1.0.tar.gz-palomet-1-aB3dE5gH7jK9.part")),  // a running process
      make(QStringLiteral("kestrix-rpi-2.1.0.tar.gz-aB3dE5gH7jK9.part")),             // no process named
      make(QStringLiteral("other-palomet-%1-short.part").arg(deadPid)),                // another shape
      make(QStringLiteral("notes-palomet-%1-aB3dE5gH7jK9.part.txt").arg(deadPid)),
  };
  // A link of the stale shape is not followed, nor removed.
  const QString target = make(QStringLiteral("target.bin"));
  // The name fits the stale pattern and carries the dead id, so only being a link can spare it.
  const QString link = QDir(folder).filePath(QStringLiteral("x-palomet-%1-aB3dE5gH7jK9.part").arg(deadPid));
  ASSERT_TRUE(QFile::link(target, link));

  // The first service of the folder in this process sweeps it.
  FirmwareOtaService starting(server.url(kFirmwareManifestPath), QStringLiteral("halvorn"), {}, folder);
  // The sweep need not be finished when the constructor returns, so the test waits for the stale
  // file to go before it looks at the others.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !QFileInfo::exists(stale); }));
  for (const QString& name : kept) EXPECT_TRUE(QFileInfo::exists(name)) << name.toStdString();
  // Asks about the link itself; exists() would follow it and answer for the target.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(target));
  // A direct second sweep finds nothing more to delete, which confirms that the remaining files
  // are kept and not just waiting their turn.
  EXPECT_EQ(FirmwareOtaService::removeStalePackageFiles(folder), 0);
}

// The longest package name a manifest can give (a version of 128 characters) still makes a file
// name within 255 bytes, with the process's id intact.
TEST_F(FirmwareOtaServiceTest, TheLongestPackageNameFits) {
  // "2.1.0-" has 6 characters, and 6 + 122 = 128. Written out in full, the file name would take 12
  // + 128 + 7 bytes for the package's name and 27 more, plus the digits of the process id.
  const std::string version = "2.1.0-" + std::string(122, 'a');
  serveManifest(manifestJson(version));
  const FirmwareOtaManifest release = manifest();
  FirmwarePackageFile file = runTask(service->downloadPackage(release, {}));
  const QString name = QFileInfo(file.path()).fileName();
  // Measured in UTF-8 bytes, as file systems limit a name by bytes and not by characters.
  EXPECT_LE(name.toUtf8().size(), 255);
  // The url in this manifest still ends in 2.1.0.tar.gz, so the long version in the name shows
  // that it is built from the manifest's name and version and not from the url.
  EXPECT_TRUE(name.startsWith(QStringLiteral("kestrix-rpi-2.1.0-aaa")));
  EXPECT_TRUE(name.contains(QStringLiteral("-palomet-%1-").arg(QCoreApplication::applicationPid()))) << name.toStdString();
  EXPECT_EQ(file.size(), package.size());
}

// Pins the comparison at its edges: a trailing .0 makes no difference, a release candidate is
// older than its release, and spaces around a name are ignored. Texts that are not version numbers
// are accepted as well: "nightly" counts as newer than 2.1.0.
TEST(FirmwareOtaVersions, IsRemoteNewer) {
  const std::vector<std::tuple<const char*, const char*, bool>> rows = {
      {"2.0.9", "2.1.0", true},     {"2.1.0", "2.1.0.0", false}, {"2.1.0", "2.0.9", false},
      {"2.1.0-rc.1", "2.1.0", true}, {"build-a", "build-b", true}, {" build-a", "build-a ", false},
      {"2.1.0", "nightly", true},
  };
  for (const auto& [current, remote, newer] : rows) {
    EXPECT_EQ(FirmwareOtaService::isRemoteNewer(QString::fromUtf8(current), QString::fromUtf8(remote)), newer)
        << current << " -> " << remote;
  }
}

}  // namespace
