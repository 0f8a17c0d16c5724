/*
 * Runs the update check end to end over loopback HTTPS, then covers the pure text and version
 * logic on hand-built values. The fixture starts a local update server with a certificate from its
 * own authority and fills an options object with a fixed platform, architecture and build number.
 * A test scripts the server's answer for the manifest path, runs a check, and compares the status
 * and operator text with what the server saw. Answers and options must be in place before the
 * check starts, since each check builds its service from the options as they stand.
 */
#include "core/services/app/app_build_info.h"
#include "core/services/app/app_update_service.h"
#include "platform/desktop/url_launcher.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/numbers.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QSysInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using tools::TestCertificates;
using tools::UpdateServer;
using tools::UpdateServerResponse;

namespace {

// Scripted answers and the checked address share this path; an answer set under another path would
// not be the one the check asks for.
const QString kManifestPath = QStringLiteral("/gui-halvorn/current/manifest.json");

// Builds a manifest body. The default platforms hold one "windows" package, which matches the
// platform the fixture resolves, so tests about versions need not spell it out.
QByteArray manifest(const char* version, std::optional<const char*> releaseVersion,
                    ordered_json platforms = {{"windows", {{"url", "https://u.example/win.exe"}, {"size", 4096}}}}) {
  ordered_json json = {{"version", version}, {"platforms", std::move(platforms)}};
  // With no release version the key is left out altogether, not written as null, so the manifest
  // shows only its semantic version.
  if (releaseVersion) json["releaseVersion"] = *releaseVersion;
  return QByteArray::fromStdString(json.dump());
}

// A Windows x64 machine (the keys of the manifests below) whose browser is a recorder, and an
// update server that only it trusts.
class AppUpdateServiceTest : public testing_support::TempDirTest {
 protected:
  // The order matters: the pki directory must exist before certificates are written to it, and the
  // server needs them to listen. The options are filled last because they trust the authority that
  // was just created.
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    certificates = TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    // Platform, architecture and build number are pinned here, so the expected results do not
    // depend on the machine that runs the tests. Single tests replace one of these functions to
    // reach other branches.
    options.resolvePlatform = [] { return std::optional<QString>(QStringLiteral("windows")); };
    options.resolveArchitecture = [] { return QStringLiteral("x64"); };
    options.readBuildNumber = [] { return QStringLiteral("1000"); };
    options.urlLauncher = launcher;
    // Only this authority is trusted by the checks, which is what lets the fixture's own
    // certificate pass and makes one from another authority fail.
    options.trustedAuthorities = {certificates.authority};
  }

  // Makes a new service for each call, so a change a test makes to the options between two checks
  // takes effect. The service stays alive until the task has finished, because runTask returns
  // only then.
  AppUpdateCheckResult check(const QUrl& address) {
    AppUpdateService service(address, options);
    return runTask(service.checkForUpdate());
  }
  AppUpdateCheckResult check() { return check(server.url(kManifestPath)); }

  TestCertificates certificates;
  UpdateServer server;
  // Shared with the services through the options, so a test can read which addresses were opened
  // and script a failure while a service holds it.
  std::shared_ptr<platform::RecordingUrlLauncher> launcher = std::make_shared<platform::RecordingUrlLauncher>();
  AppUpdateServiceOptions options;
};

TEST_F(AppUpdateServiceTest, ChecksAgainstTheUpdateServer) {
  // The same kind of valid manifest, sent chunked in 16-byte pieces with 2 ms between them. Its
  // row expects a normal verdict, so the check must join the pieces before it parses.
  UpdateServerResponse dribbled = UpdateServerResponse::json(manifest("2.0.2+7", std::nullopt));
  dribbled.chunked = true;
  dribbled.pieceSize = 16;
  dribbled.pause = 2ms;
  // One byte more than 1024 * 1024 = 1,048,576, the smallest body over the limit that the
  // operator's text gives as 1.00 MB.
  UpdateServerResponse bigger = UpdateServerResponse::json(QByteArray(1'048'577, ' '));
  UpdateServerResponse lying = UpdateServerResponse::json(manifest("2.0.2", std::nullopt));
  // Announces 10 bytes more than are sent. The body itself is a complete, valid manifest for a
  // newer version, so only the length can show that the transfer was cut.
  lying.announcedLength = lying.body.size() + 10;
  struct Case {
    UpdateServerResponse response;
    AppUpdateCheckStatus status;
    QString text;
  } cases[] = {
      {UpdateServerResponse::json(manifest("2.0.1+1001", "2.0.1.1")), AppUpdateCheckStatus::updateAvailable,
       "发现新版本：2.0.1.1"},
      {UpdateServerResponse::json(manifest("2.0.1+1000", "2.0.1.0")), AppUpdateCheckStatus::upToDate,
       "当前已是最新版本：2.0.1.0"},
      {UpdateServerResponse::json(manifest("2.0.0", std::nullopt)), AppUpdateCheckStatus::upToDate,
       "当前已是最新版本：2.0.1.0"},
      {UpdateServerResponse::json(manifest("2.0.1+99999", std::nullopt)), AppUpdateCheckStatus::upToDate,
       "当前已是最新版本：2.0.1.0"},
      {dribbled, AppUpdateCheckStatus::updateAvailable, "发现新版本：2.0.2+7"},
      {UpdateServerResponse::json(manifest("2.0.2", std::nullopt, {{"Windows", {{"url", "https://u.example/w"}}}})),
       AppUpdateCheckStatus::noUpdateUrlForPlatform, "当前平台暂无可用安装包"},
      {UpdateServerResponse::json(manifest(
           "2.0.2", std::nullopt, {{"windows", {{"variants", {{"arm64", {{"url", "https://u.example/arm"}}}}}}}})),
       AppUpdateCheckStatus::noUpdateForArchitecture, "当前架构无可用更新"},
      // Answers that arrived but cannot be used say so, and why.
      {UpdateServerResponse::json("not found", 404), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：HTTP 404（服务器上没有更新清单）"},
      {UpdateServerResponse::json("[1, 2]"), AppUpdateCheckStatus::fetchFailed, "更新服务器的应答无法使用：更新清单格式错误"},
      {UpdateServerResponse::json("<html><body>请先登录</body></html>"), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：更新清单不是有效的 JSON"},
      {UpdateServerResponse::json(R"({"platforms": {}})"), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：更新清单缺少 version"},
      {UpdateServerResponse::redirect(QStringLiteral("/elsewhere.json")), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：HTTP 302（服务器要求跳转到其他地址，更新检查不跟随跳转）"},
      {UpdateServerResponse::json("{}", 503), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：HTTP 503（服务器内部错误）"},
      {bigger, AppUpdateCheckStatus::fetchFailed, "更新服务器的应答无法使用：应答超过 1.00 MB 的大小上限"},
      {UpdateServerResponse::json(manifest("2.0", std::nullopt)), AppUpdateCheckStatus::fetchFailed,
       "更新服务器的应答无法使用：更新清单 version “2.0” 不是有效的版本号"},
  };
  int row = 0;
  for (const Case& c : cases) {
    server.setResponse(kManifestPath, c.response);
    // The server's request list grows over all rows, so the row is judged by the difference. For
    // the 302 row, a followed redirect would add a second request.
    const qsizetype before = server.requests().size();
    const AppUpdateCheckResult result = check();
    EXPECT_EQ(result.status, c.status) << "row " << row;
    EXPECT_EQ(describeAppUpdateCheckResultForUser(result), c.text) << "row " << row;
    EXPECT_EQ(server.requests().size(), before + 1) << "row " << row;  // one request, no redirect followed
    EXPECT_EQ(result.currentVersion, "2.0.1.0");
    EXPECT_EQ(result.currentBuildNumber, 1000);
    EXPECT_EQ(result.platform, "windows");
    EXPECT_EQ(result.architecture, "x64");
    // A manifest is kept for each status that was reached by reading one, even when it offers no
    // package; a failed fetch leaves it empty.
    const bool verdict = c.status != AppUpdateCheckStatus::fetchFailed;
    EXPECT_EQ(result.manifest.has_value(), verdict) << "row " << row;
    // The decoder's own words stay off the operator's text (the console gets them).
    EXPECT_FALSE(describeAppUpdateCheckResultForUser(result).contains(QStringLiteral("json.exception"))) << "row " << row;
    // Picks the row by its text: the parser's message must survive in systemDetail although the
    // operator's text leaves it out.
    if (c.text.endsWith(QStringLiteral("不是有效的 JSON"))) {
      EXPECT_TRUE(result.systemDetail.value_or(QString()).contains(QStringLiteral("parse"))) << "row " << row;
    }
    if (c.text.endsWith(QStringLiteral("不是有效的版本号"))) {
      EXPECT_EQ(result.systemDetail, QStringLiteral("Could not parse \"2.0\".")) << "row " << row;
    }
    ++row;
  }
  EXPECT_EQ(server.requests().last().header("accept"), "application/json");

  // A body cut before its announced length is a failed fetch, not a manifest.
  server.setResponse(kManifestPath, lying);
  // Without the length check this would come out as updateAvailable, since 2.0.2 is newer than
  // 2.0.1.0.
  const AppUpdateCheckResult cut = check();
  EXPECT_EQ(cut.status, AppUpdateCheckStatus::fetchFailed);
  EXPECT_FALSE(cut.detail.value_or("").isEmpty());
}

// Three packages compete here: the channel's own, an "amd64" variant and a "universal" one. The
// resolved x64 matches "amd64", which wins over both others.
TEST_F(AppUpdateServiceTest, AnAvailableUpdateCarriesItsPackage) {
  server.setResponse(kManifestPath,
                     UpdateServerResponse::json(manifest("2.0.1+1001", "2.0.1.1",
                                                         {{"windows",
                                                           {{"url", "https://u.example/win.exe"},
                                                            {"variants",
                                                             {{"amd64", {{"url", "https://u.example/amd64.exe"}, {"size", "77"}}},
                                                              {"universal", {{"url", "https://u.example/any.exe"}}}}}}}})));
  const AppUpdateCheckResult result = check();
  ASSERT_EQ(result.status, AppUpdateCheckStatus::updateAvailable);
  // The manifest gives the size as the string "77"; it must arrive as the number 77.
  EXPECT_EQ(result.resolvedPackage, (PlatformUpdateInfo{"https://u.example/amd64.exe", 77}));
  EXPECT_EQ(result.platformInfo(), result.resolvedPackage);
  // The release version is preferred for display over the semantic 2.0.1+1001.
  EXPECT_EQ(result.latestDisplayVersion(), "2.0.1.1");
}

// A server that never answers is a time-out of the connection; one that sent its head and then
// stalls or drips its body did answer, and its answer did not finish in time. Only the limit a row
// is about is short; the others are long enough for a loaded machine.
TEST_F(AppUpdateServiceTest, StallsPastTheLimitsAreTimeOuts) {
  // Sends nothing at all, not even the response head, so only the head limit can end the check.
  UpdateServerResponse silent;
  silent.stallBeforeHead = true;
  UpdateServerResponse halfway = UpdateServerResponse::json(manifest("2.0.2", std::nullopt));
  // Sends the head and the first 10 bytes, then nothing more, so the limit on the gap between
  // pieces is the one that runs out.
  halfway.stallAfterBytes = 10;
  // A byte every 20 ms: the manifest would take seconds to arrive.
  UpdateServerResponse dripping = UpdateServerResponse::json(manifest("2.0.2", std::nullopt));
  // The manifest is 91 bytes long, so at 20 ms each it needs about 1.8 s. No single gap comes near
  // a limit, and only the limit on the whole body, 300 ms in this row, can stop it.
  dripping.pieceSize = 1;
  dripping.pause = 20ms;
  struct Case {
    const char* name;
    UpdateServerResponse response;
    // Points at the global limit that the row shortens; the loop overrides it through this
    // pointer.
    const platform::NamedDuration* limit;
    QString text;
    QString systemDetail;
  } cases[] = {
      {"no head", silent, &kAppUpdateHeadTimeout, "无法连接更新服务器：请求超时", {}},
      {"stalled body", halfway, &kAppUpdateGapTimeout, "更新服务器的应答无法使用：更新清单未能按时传完",
       "HTTP response body stalled"},
      {"dripping body", dripping, &kAppUpdateBodyTimeout, "更新服务器的应答无法使用：更新清单未能按时传完",
       "HTTP response body timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScopedDurationOverride head(kAppUpdateHeadTimeout, 30s);
    platform::ScopedDurationOverride gap(kAppUpdateGapTimeout, 30s);
    platform::ScopedDurationOverride body(kAppUpdateBodyTimeout, 30s);
    // Must come after the three 30 s overrides, as it replaces one of them for this row.
    // Destruction runs in reverse order at the end of each pass, so the nested values are unwound
    // before the next row sets its own.
    platform::ScopedDurationOverride shortLimit(*c.limit, 300ms);
    server.setResponse(kManifestPath, c.response);
    const AppUpdateCheckResult result = check();
    EXPECT_EQ(result.status, AppUpdateCheckStatus::fetchFailed);
    EXPECT_EQ(describeAppUpdateCheckResultForUser(result), c.text);
    // The row without a head expects no system detail; value_or lets an absent one compare equal
    // to the empty text.
    EXPECT_EQ(result.systemDetail.value_or(QString()), c.systemDetail);
  }
}

TEST_F(AppUpdateServiceTest, RefusesToFetchWithoutHttps) {
  QUrl address = server.url(kManifestPath);
  // Only the scheme changes. Host, port and path still point at the running server, so a
  // connection attempt would be counted below.
  address.setScheme(QStringLiteral("http"));
  const AppUpdateCheckResult result = check(address);
  EXPECT_EQ(result.status, AppUpdateCheckStatus::fetchFailed);
  EXPECT_EQ(result.detail, "更新清单地址必须使用 HTTPS");
  // Zero connections, not just zero requests: the address is refused before the network is
  // touched.
  EXPECT_EQ(server.acceptedConnections(), 0);
  EXPECT_TRUE(server.requests().isEmpty());
}

// The second server is reachable and offers 9.0.0, which would be an update if its certificate
// were accepted. The empty request list shows that the check ended in the TLS handshake, before
// any HTTP was sent.
TEST_F(AppUpdateServiceTest, AServerCertificateFromAnotherAuthorityIsRefused) {
  QDir(tempDir.path()).mkpath(QStringLiteral("other"));
  const TestCertificates other = TestCertificates::create(path(QStringLiteral("other")), QStringLiteral("other authority"));
  UpdateServer impostor;
  ASSERT_TRUE(impostor.listen(other.certificate, other.key));
  impostor.setResponse(kManifestPath, UpdateServerResponse::json(manifest("9.0.0", std::nullopt)));
  const AppUpdateCheckResult result = check(impostor.url(kManifestPath));
  EXPECT_EQ(result.status, AppUpdateCheckStatus::fetchFailed);
  EXPECT_EQ(describeAppUpdateCheckResultForUser(result), "无法连接更新服务器：服务器证书不受信任");
  EXPECT_TRUE(impostor.requests().isEmpty());
}

// A port that nobody listens on: the operator reads why in our words, not the network stack's.
TEST_F(AppUpdateServiceTest, ARefusedConnectionIsToldInTheOperatorsWords) {
  // The address is taken while the server still listens, because it carries the port; closing the
  // server then leaves that port without a listener.
  QUrl address = server.url(kManifestPath);
  server.close();
  const AppUpdateCheckResult result = check(address);
  EXPECT_EQ(result.status, AppUpdateCheckStatus::fetchFailed);
  EXPECT_EQ(describeAppUpdateCheckResultForUser(result), "无法连接更新服务器：连接被拒绝，对方端口未开放");
}

TEST_F(AppUpdateServiceTest, DisposeEndsARunningCheckAndLaterOnes) {
  UpdateServerResponse silent;
  silent.stallBeforeHead = true;
  server.setResponse(kManifestPath, silent);
  auto service = std::make_unique<AppUpdateService>(server.url(kManifestPath), options);
  QCoro::Task<AppUpdateCheckResult> running = service->checkForUpdate();
  // Waits until the request has reached the server, so that dispose meets a check that is really
  // in flight and not one that has yet to start.
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.requests().size() == 1; }));
  service->dispose();
  const AppUpdateCheckResult ended = runTask(std::move(running), 5s);  // far below the 8 s limits
  EXPECT_EQ(ended.status, AppUpdateCheckStatus::fetchFailed);
  // The check must end because of dispose, not because a limit happened to run out.
  EXPECT_NE(ended.detail, "请求超时");
  const AppUpdateCheckResult later = runTask(service->checkForUpdate());
  EXPECT_EQ(later.status, AppUpdateCheckStatus::fetchFailed);
  // Still the single request from the first check: after dispose a new check fails without
  // contacting the server.
  EXPECT_EQ(server.requests().size(), 1);

  // A check outlives the service that started it.
  server.setResponse(kManifestPath, UpdateServerResponse::json(manifest("2.0.2", std::nullopt)));
  // The temporary service is destroyed at the end of this statement while its task lives on. The
  // task must still finish, and as a failure, although the server now has a valid newer manifest
  // to give.
  QCoro::Task<AppUpdateCheckResult> orphan = std::make_unique<AppUpdateService>(server.url(kManifestPath), options)->checkForUpdate();
  EXPECT_EQ(runTask(std::move(orphan)).status, AppUpdateCheckStatus::fetchFailed);
}

TEST_F(AppUpdateServiceTest, PlatformAndPackageInformation) {
  // Without an update channel nothing is fetched.
  options.resolvePlatform = [] { return std::optional<QString>(); };
  const AppUpdateCheckResult unsupported = check();
  EXPECT_EQ(unsupported.status, AppUpdateCheckStatus::unsupportedPlatform);
  EXPECT_EQ(describeAppUpdateCheckResultForUser(unsupported), "当前平台暂不支持 GUI 自动更新检查");
  EXPECT_TRUE(server.requests().isEmpty());

  // A build number that is no number is none; a failure to read it reaches the caller.
  options.resolvePlatform = [] { return std::optional<QString>(QStringLiteral("windows")); };
  options.readBuildNumber = [] { return QStringLiteral("dev"); };
  server.setResponse(kManifestPath, UpdateServerResponse::json(manifest("2.0.1", std::nullopt)));
  EXPECT_EQ(check().currentBuildNumber, std::nullopt);
  options.readBuildNumber = []() -> QString { throw std::runtime_error("package information unavailable"); };
  // The exception travels through the task to the caller instead of being turned into a
  // fetchFailed result.
  EXPECT_THROW(check(), std::runtime_error);
}

TEST(AppBuildInfoTest, KeysOfThisBuild) {
  EXPECT_EQ(appRunningVersion(), "2.0.1.0");
  // The update check compares builds as integers, so the build number compiled in must parse as
  // one.
  EXPECT_TRUE(platform::tryParseInt(appBuildNumber()).has_value()) << appBuildNumber().toStdString();
#if defined(Q_OS_LINUX)
  EXPECT_EQ(appUpdatePlatformKey(), "linux");
#endif
  // The keys are checked only for the two CPU types named here; on another CPU neither line
  // asserts anything.
  const QString cpu = QSysInfo::currentCpuArchitecture();
  if (cpu == QLatin1String("x86_64")) EXPECT_EQ(appUpdateArchitectureKey(), "x64");
  if (cpu == QLatin1String("arm64")) EXPECT_EQ(appUpdateArchitectureKey(), "arm64");
  // Options left untouched must be wired to the real build information, the counterpart of the
  // pinned functions in the fixture.
  const AppUpdateServiceOptions defaults;
  EXPECT_EQ(defaults.resolvePlatform(), appUpdatePlatformKey());
  EXPECT_EQ(defaults.resolveArchitecture(), appUpdateArchitectureKey());
  EXPECT_EQ(defaults.readBuildNumber(), appBuildNumber());
}

TEST_F(AppUpdateServiceTest, OpensOnlyHttpsAddressesInTheBrowser) {
  AppUpdateService service(server.url(kManifestPath), options);
  struct Case {
    QString url;
    QString error;  // empty: opened
  } cases[] = {
      {" https://u.example/win.exe?x=1 ", ""},
      {"HTTPS://U.example/a", ""},
      {"http://u.example/win.exe", "更新链接必须使用有效的 HTTPS 地址"},
      {"https://", "更新链接必须使用有效的 HTTPS 地址"},
      {"https:///path", "更新链接必须使用有效的 HTTPS 地址"},
      {"file:///etc/passwd", "更新链接必须使用有效的 HTTPS 地址"},
      {"", "更新链接必须使用有效的 HTTPS 地址"},
  };
  qsizetype opened = 0;
  for (const Case& c : cases) {
    QString error;
    try {
      runTask(service.openUpdateUrl(c.url));
    } catch (const AppUpdateServiceException& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.url.toStdString();
    if (c.error.isEmpty()) {
      // The count rises only on rows that expect success, so an address that was refused but still
      // reached the launcher would upset it.
      ASSERT_EQ(launcher->opened().size(), ++opened);
      EXPECT_EQ(launcher->opened().last(), QUrl(c.url.trimmed())) << c.url.toStdString();
    }
  }
  // Covers the refused rows after the last success, which the count inside the loop does not
  // check.
  EXPECT_EQ(launcher->opened().size(), 2);

  launcher->setResult(false);
  try {
    runTask(service.openUpdateUrl(QStringLiteral("https://u.example/win.exe")));
    // Reached only when openUpdateUrl returns normally, so a swallowed launcher failure fails the
    // test.
    ADD_FAILURE() << "a launcher that could not open was taken for success";
  } catch (const AppUpdateServiceException& e) {
    EXPECT_EQ(e.message(), "无法打开更新链接");
  }
}

// Builds results by hand, without service or server, to pin how status, detail, manifest and
// running version become the operator's sentence.
TEST(AppUpdateCheckResultTest, UserTexts) {
  AppUpdateManifest semantic;
  semantic.version = "2.0.2";
  semantic.buildNumber = 12;
  AppUpdateManifest released = semantic;
  released.releaseVersion = "2.0.2.12";
  const auto result = [](AppUpdateCheckStatus status, std::optional<QString> detail = std::nullopt,
                         std::optional<AppUpdateManifest> manifest = std::nullopt, QString version = "2.0.1.0",
                         std::optional<std::int64_t> build = 1000) {
    AppUpdateCheckResult r;
    r.status = status;
    r.detail = std::move(detail);
    r.manifest = std::move(manifest);
    r.currentVersion = std::move(version);
    r.currentBuildNumber = build;
    return r;
  };
  using S = AppUpdateCheckStatus;
  // A four-part version is shown alone, while 2.0.1 with build 5 becomes 2.0.1+5. For a missing
  // package a given detail replaces the standard sentence; for an unsupported platform it is
  // ignored. A fetch failure appends its detail, and an empty detail counts as none, so no
  // dangling colon appears.
  struct Case {
    AppUpdateCheckResult result;
    QString text;
  } cases[] = {
      {result(S::updateAvailable, std::nullopt, semantic), "发现新版本：2.0.2+12"},
      {result(S::updateAvailable, std::nullopt, released), "发现新版本：2.0.2.12"},
      {result(S::upToDate), "当前已是最新版本：2.0.1.0"},
      {result(S::upToDate, std::nullopt, std::nullopt, "2.0.1", 5), "当前已是最新版本：2.0.1+5"},
      {result(S::upToDate, std::nullopt, std::nullopt, "2.0.1", std::nullopt), "当前已是最新版本：2.0.1"},
      {result(S::noUpdateUrlForPlatform), "当前平台暂无可用安装包"},
      {result(S::noUpdateUrlForPlatform, "没有 Linux 安装包"), "没有 Linux 安装包"},
      {result(S::noUpdateForArchitecture), "当前 CPU 架构暂无可用安装包"},
      {result(S::noUpdateForArchitecture, "当前架构无可用更新"), "当前架构无可用更新"},
      {result(S::unsupportedPlatform, "ignored"), "当前平台暂不支持 GUI 自动更新检查"},
      {result(S::fetchFailed, "HTTP 500"), "无法连接更新服务器：HTTP 500"},
      {[&] {
         AppUpdateCheckResult answered = result(S::fetchFailed, "HTTP 500（服务器内部错误）");
         // This flag alone changes the opening from a server that could not be reached to an
         // answer that could not be used; status and detail are set as for any failed fetch.
         answered.answered = true;
         return answered;
       }(),
       "更新服务器的应答无法使用：HTTP 500（服务器内部错误）"},
      {result(S::fetchFailed, ""), "无法连接更新服务器"},
      {result(S::fetchFailed), "无法连接更新服务器"},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(describeAppUpdateCheckResultForUser(c.result), c.text) << "row " << row;
    ++row;
  }
  // With no manifest there is no version to show, and the result is empty text.
  EXPECT_EQ(result(S::fetchFailed).latestDisplayVersion(), "");

  // Without a resolved package the manifest's package for the platform and architecture.
  AppUpdateCheckResult withChannel = result(S::upToDate, std::nullopt, semantic);
  withChannel.platform = "linux";
  withChannel.architecture = "aarch64";
  // The linux channel has no package of its own, only an "arm64" variant, so the lookup must treat
  // "aarch64" as the same architecture to find it.
  withChannel.manifest->platforms = {{"linux", PlatformUpdateChannel{std::nullopt, {{"arm64", {"https://u.example/arm", {}}}}}}};
  EXPECT_EQ(withChannel.platformInfo(), (PlatformUpdateInfo{"https://u.example/arm", {}}));
  withChannel.platform = "windows";
  // The manifest has no windows channel, and the linux package must not be offered in its place.
  EXPECT_EQ(withChannel.platformInfo(), std::nullopt);
}

TEST(IsRemoteNewerTest, Table) {
  struct Case {
    std::optional<std::int64_t> runningBuild;
    const char* running;
    std::optional<std::int64_t> remoteBuild;
    const char* remote;
    bool newer;
  } cases[] = {
      {1000, "2.0.1.0", 1001, "2.0.1.1", true},
      {1000, "2.0.1.0", 999999, "2.0.1.0", false},  // four-part: build numbers never decide
      {1000, "2.0.1.0", 5, "2.0.1", false},
      {1000, "2.0.1.0", 0, "2.0.2", true},
      {1000, "2.0.1.0", 0, "2.0.1-rc.1", false},
      {5, "2.0.1", 6, "2.0.1", true},
      {5, "2.0.1", 5, "2.0.1", false},
      {std::nullopt, "2.0.1", 1, "2.0.1", true},
      {1, "2.0.1", std::nullopt, "2.0.1", false},
      {1, "2.0.1", 0, "2.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRemoteNewer(c.runningBuild, c.running, c.remoteBuild, c.remote), c.newer) << c.running << " vs " << c.remote;
  }
  // A remote version that cannot be parsed throws instead of counting as "not newer", so a caller
  // has to handle the exception.
  EXPECT_THROW(isRemoteNewer(1, "2.0.1", 1, "next"), platform::FormatException);
}

}  // namespace
