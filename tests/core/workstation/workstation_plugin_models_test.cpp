// The catalog and registry models: every reader rule by its message, the package choice per
// processor, the version bounds, and the JSON forms written back.

#include "core/models/workstation/workstation_plugin.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <gtest/gtest.h>

using namespace core;
using platform::ordered_json;

namespace {

// The smallest entry the reader accepts: a command and a loopback health address. Tests that
// aren't about entries embed it so that the entry can't be what fails.
const char* kEntry = R"({"command": "run", "healthUrl": "http://127.0.0.1:7001/health"})";
// 64 hex digits with the first six letters in upper case, so that the lower-casing done by the
// package reader is visible. Dropping one character gives the 63-digit invalid hash used below.
const char* kSha = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// ordered_json keeps members in insertion order, which the exact dump comparisons further down
// depend on.
ordered_json parse(const std::string& text) { return platform::decodeJson(text); }

// "ok", or the failure as "format: message" / "type: ...".
template <typename Read>
QString outcome(Read read) {
  try {
    read();
    return QStringLiteral("ok");
  } catch (const platform::FormatException& e) {
    return QStringLiteral("format: ") + QString::fromUtf8(e.what());
  } catch (const platform::TypeError&) {
    // The text of a type error is dropped, so cases expecting one check its kind and not its
    // wording. Exceptions of other types pass through and fail the test.
    return QStringLiteral("type");
  }
}

// The extra text is pasted after the entry inside the package object, so it must begin with a
// comma when it isn't empty.
std::string remotePackage(const std::string& extra = {}) {
  return std::string(R"({"url": "https://example.invalid/a.zip", "sha256": ")") + kSha +
         R"(", "size": 10, "entry": )" + kEntry + extra + "}";
}

// Builds a complete, valid manifest with one Linux package, then pastes the given members at its
// end. They must begin with a comma, as in ', "minGuiVersion": "2.0.2"'. A case built this way
// fails because of what it adds.
std::string manifestWith(const std::string& members) {
  return R"({"pluginId": "vision", "name": "视觉", "version": "1.2.3", "description": "d", "category": "native_helper",
             "platforms": {"linux": )" + remotePackage() + "}" + members + "}";
}

// The cases also pin the order of the checks, because many inputs break several rules at once.
// Category "x" with empty platforms reports the missing platforms, while category "tool" with a
// bad Linux value reports the category; the same bad value under a valid category is a type error.
// Moving a check in the reader can therefore change the expected message without changing what is
// accepted.
TEST(WorkstationPluginModelsTest, CatalogAndManifestRules) {
  struct Case {
    std::string json;
    // Null marks the case with the 65-letter id, whose message is too long to write out and is
    // built after the table.
    const char* expected;
  };
  const Case cases[] = {
      {R"({"plugins": []})", "ok"},
      {R"([])", "format: 插件 catalog 格式错误"},
      {R"({})", "format: 插件 catalog 缺少 plugins"},
      {R"({"plugins": {}})", "format: 插件 catalog 缺少 plugins"},
      {"{\"plugins\": [" + manifestWith("") + "," + manifestWith("") + ", 3]}", "format: 插件 catalog 第 3 项格式错误"},
      {R"({"plugins": [{"name": "x"}]})", "format: pluginId 缺失"},
      {R"({"plugins": [{"pluginId": "a", "name": "  "}]})", "format: name 缺失"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d"}]})", "format: category 缺失"},
      {R"({"plugins": [{"pluginId": "Vision", "name": "n", "version": "1.0.0", "description": "d", "category": "x"}]})",
       "format: pluginId 无效: Vision"},
      {R"({"plugins": [{"pluginId": "-a", "name": "n", "version": "1.0.0", "description": "d", "category": "x"}]})",
       "format: pluginId 无效: -a"},
      {R"({"plugins": [{"pluginId": ".a", "name": "n", "version": "1.0.0", "description": "d", "category": "x"}]})",
       "format: pluginId 无效: .a"},
      {"{\"plugins\": [{\"pluginId\": \"" + std::string(65, 'a') +
           R"(", "name": "n", "version": "1.0.0", "description": "d", "category": "x"}]})",
       nullptr},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0", "description": "d", "category": "x"}]})",
       "format: 插件版本无效: 1.0"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "2.0.1.0", "description": "d", "category": "x"}]})",
       "format: 插件版本无效: 2.0.1.0"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d", "category": "x", "platforms": {}}]})",
       "format: a 缺少 platforms"},
      {"{\"plugins\": [" + manifestWith(R"(, "minGuiVersion": "2.0.01.0")") + "]}", "format: minGuiVersion 无效: 2.0.01.0"},
      {"{\"plugins\": [" + manifestWith(R"(, "minGuiVersion": "2.1.0", "maxGuiVersion": "2.0.0")") + "]}",
       "format: minGuiVersion 不能高于 maxGuiVersion"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d", "category": "tool", "platforms": {"linux": {}}}]})",
       "format: 未知插件分类: tool"},
      {"{\"plugins\": [" + manifestWith(R"(, "releaseNotes": "x")") + "]}", "type"},
      {"{\"plugins\": [" + manifestWith(R"(, "releaseNotes": ["  ", "修复"])") + "]}", "ok"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0-rc.1+build.5", "description": "d", "category": "tool", "platforms": {"linux": 3}}]})",
       "format: 未知插件分类: tool"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0-rc.1+build.5", "description": "d", "category": "native_helper", "platforms": {"linux": 3}}]})",
       "type"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d", "category": "native_helper", "platforms": {"linux": {"variants": 3}}}]})",
       "format: 平台插件 variants 格式错误"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d", "category": "native_helper", "platforms": {"linux": {"variants": {"arm64": 1}}}}]})",
       "format: 平台变体 arm64 格式错误"},
      {R"({"plugins": [{"pluginId": "a", "name": "n", "version": "1.0.0", "description": "d", "category": "native_helper", "platforms": {"linux": {"variants": {}}}}]})",
       "format: 平台插件缺少 entry 或 variants"},
  };
  const QString tooLong = QStringLiteral("format: pluginId 无效: ") + QString(65, u'a');
  for (const Case& c : cases) {
    const QString expected = c.expected != nullptr ? QString::fromUtf8(c.expected) : tooLong;
    EXPECT_EQ(outcome([&] { WorkstationPluginCatalog::fromJson(parse(c.json)); }), expected) << c.json;
  }
  // Text that is not JSON fails with the decoder's own format error.
  EXPECT_TRUE(outcome([] { WorkstationPluginCatalog::fromJsonString(QStringLiteral("{")); }).startsWith(u"format: "));
  // A trimmed id, the kept fields, the bounds as written.
  const auto catalog = WorkstationPluginCatalog::fromJson(parse(
      R"({"generatedAt": "2026-12-01T08:00:00Z", "plugins": [)" +
      manifestWith(R"(, "pluginId": " vision ", "summary": " 短 ", "minGuiVersion": "2.0.1.0", "maxGuiVersion": "2.0.1.0")") +
      "]}"));
  // Stops the test before the indexed reads below if the list is empty.
  ASSERT_EQ(catalog.plugins.size(), 1u);
  EXPECT_EQ(catalog.plugins[0].pluginId, QStringLiteral("vision"));
  EXPECT_EQ(catalog.plugins[0].summary, QStringLiteral("短"));
  EXPECT_EQ(catalog.plugins[0].category, WorkstationPluginCategory::nativeHelper);
  // Checks that the timestamp was read, not its exact value.
  EXPECT_TRUE(catalog.generatedAtMicros.has_value());
}

// Packages are checked first, then entries on their own. A remote package needs a valid hash and a
// positive size; a package in a local directory is accepted without either, as the processor test
// below relies on.
TEST(WorkstationPluginModelsTest, PackageAndEntryRules) {
  struct Case {
    std::string json;
    const char* expected;
  };
  // A std::string rather than the raw pointer, so that it can be joined to the literals in the
  // table with +.
  const std::string entry = kEntry;
  // The first case lacks a hash and a size as well as its entry, and the missing entry is what
  // gets reported. The malformed address is likewise reported before its missing hash. The fifth
  // case is valid: a blank localDirectory counts as absent, so it doesn't clash with the url, and
  // a size given as text is read as a number.
  const Case cases[] = {
      {R"({"url": "https://h/a.zip"})", "format: 插件包缺少 entry"},
      {R"({"url": "not a url at all", "entry": )" + entry + "}", "format: 插件包下载地址无效: not a url at all"},
      {R"({"entry": )" + entry + "}", "format: 插件包必须提供 url 或 localDirectory"},
      {R"({"url": "https://h/a.zip", "localDirectory": "/opt/p", "entry": )" + entry + "}",
       "format: 插件包不能同时提供 url 和 localDirectory"},
      {R"({"url": "https://h/a.zip", "localDirectory": "  ", "sha256": ")" + std::string(kSha) + R"(", "size": "1024", "entry": )" + entry + "}", "ok"},
      {R"({"url": "https://h/a.zip", "sha256": ")" + std::string(kSha).substr(1) + R"(", "size": 10, "entry": )" + entry + "}",
       "format: 远程插件包必须提供合法 SHA256"},
      {R"({"url": "https://h/a.zip", "sha256": ")" + std::string(kSha) + R"(", "size": 0, "entry": )" + entry + "}",
       "format: 远程插件包必须提供合法 size"},
      {R"({"url": "https://h/a.zip", "sha256": ")" + std::string(kSha) + R"(", "entry": )" + entry + "}",
       "format: 远程插件包必须提供合法 size"},
      {R"({"localDirectory": "/opt/p", "entry": {"healthUrl": "http://localhost/h"}})", "format: entry.command 缺失"},
      {R"({"localDirectory": "/opt/p", "entry": {"command": "r"}})", "format: entry.healthUrl 缺失"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { WorkstationPluginPackageInfo::fromJson(parse(c.json)); }), QString::fromUtf8(c.expected)) << c.json;
  }
  // Reuses the fifth case by position, so a case inserted before it must move this index too.
  const auto package = WorkstationPluginPackageInfo::fromJson(parse(cases[4].json));
  EXPECT_EQ(package.sha256, QString::fromLatin1(kSha).toLower());
  EXPECT_EQ(package.size, 1024);
  EXPECT_FALSE(package.isLocalDirectory());

  const Case entries[] = {
      {R"({"command": "r", "healthUrl": "http://localhost/h"})", "ok"},
      {R"({"command": "r", "healthUrl": "http://LOCALHOST:8080/h"})", "ok"},
      {R"({"command": "r", "healthUrl": "https://[::1]:9443/ready?x=1"})", "ok"},
      {R"({"command": "r", "healthUrl": "http://127.0.0.1:0/h"})", "format: healthUrl 无效: http://127.0.0.1:0/h"},
      {R"({"command": "r", "healthUrl": "http://192.168.1.5:80/h"})", "format: healthUrl 无效: http://192.168.1.5:80/h"},
      {R"({"command": "r", "healthUrl": "ftp://127.0.0.1/h"})", "format: healthUrl 无效: ftp://127.0.0.1/h"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "args": "x"})", "format: entry.args 格式错误"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "args": ["a", " "]})", "format: entry.args 只能包含非空字符串"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "environment": []})", "format: entry.environment 格式错误"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "environment": {"1A": "x"}})", "format: entry.environment 包含无效键值"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "environment": {"A": 1}})", "format: entry.environment 包含无效键值"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "startupTimeoutSeconds": "30"})", "ok"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "startupTimeoutSeconds": 0})", "format: startupTimeoutSeconds 必须在 1 到 300 之间"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "startupTimeoutSeconds": 301})", "format: startupTimeoutSeconds 必须在 1 到 300 之间"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "startupTimeoutSeconds": 2.5})", "format: startupTimeoutSeconds 必须在 1 到 300 之间"},
      {R"({"command": "r", "healthUrl": "http://localhost/h", "startupTimeoutSeconds": "soon"})", "format: startupTimeoutSeconds 必须在 1 到 300 之间"},
  };
  for (const Case& c : entries) {
    EXPECT_EQ(outcome([&] { WorkstationPluginEntry::fromJson(parse(c.json)); }), QString::fromUtf8(c.expected)) << c.json;
  }
  // Spaces surround the command, the argument and one variable name. After trimming, " A " and the
  // later "A" are the same variable, so three members become two.
  const auto read = WorkstationPluginEntry::fromJson(parse(
      R"({"command": " run ", "args": [" -v "], "healthUrl": "http://localhost/h", "environment": {" A ": " 1 ", "B": "2", "A": "3"}, "startupTimeoutSeconds": "30"})"));
  EXPECT_EQ(read.command, QStringLiteral("run"));
  EXPECT_EQ(read.args, QStringList{QStringLiteral("-v")});
  ASSERT_EQ(read.environment.size(), 2);
  // The repeated name keeps its first position but takes the later value, 3, and not the trimmed
  // 1.
  EXPECT_EQ(read.environment[0], std::make_pair(QStringLiteral("A"), QStringLiteral("3")));
  EXPECT_EQ(read.startupTimeoutSeconds, 30);
  EXPECT_EQ(read.toJson().dump(),
            R"({"command":"run","args":["-v"],"healthUrl":"http://localhost/h","environment":{"A":"3","B":"2"},"startupTimeoutSeconds":30})");
  // An entry made by hand may repeat a name: written at its first place with its last value.
  WorkstationPluginEntry repeated = read;
  // The environment is a list of pairs, so code that fills it by hand can repeat a name, which the
  // reader would have merged. The writer has to merge it too, because a JSON object should hold a
  // name once.
  repeated.environment = {{QStringLiteral("A"), QStringLiteral("1")}, {QStringLiteral("B"), QStringLiteral("2")},
                          {QStringLiteral("A"), QStringLiteral("3")}};
  EXPECT_EQ(repeated.toJson()["environment"].dump(), R"({"A":"3","B":"2"})");
}

// A catalog near its 1 MiB cap whose one entry names about 60,000 variables (the shape that
// made the reader and the writer quadratic): every variable read, a name repeated after trimming
// keeps its first place and its last value, and the entry written out reads back the same. Its
// speed beside the bare JSON parse is bench_plugin_catalog's.
TEST(WorkstationPluginModelsTest, AnEntryWithManyVariablesReadsThemAll) {
  std::string variables;
  int count = 0;
  // Adds pairs such as "V0":"0" and ,"V1":"1" until the text reaches a million bytes. The last
  // pair overshoots by a few bytes, which leaves room under 1,048,576 for the manifest around it.
  while (variables.size() < 1'000'000) {
    variables += (count == 0 ? "\"V" : ",\"V") + std::to_string(count) + "\":\"" + std::to_string(count) + "\"";
    ++count;
  }
  // Trims to V0, the very first variable, so the merge has to find a name at the far end of the
  // list.
  variables += R"(," V0 ":"last")";
  const std::string text = R"({"plugins": [{"pluginId": "many", "name": "n", "version": "1.0.0", "description": "d",)"
                           R"( "category": "native_helper", "platforms": {"linux": {"localDirectory": "/opt/many",)"
                           R"( "entry": {"command": "run", "healthUrl": "http://127.0.0.1:9/h", "environment": {)" +
                           variables + "}}}}}]}";
  // Guards the premise of the test: if the wrapper or the loop bound grows, the text must still
  // fit within the cap.
  ASSERT_LE(text.size(), 1'048'576u);
  const WorkstationPluginCatalog catalog = WorkstationPluginCatalog::fromJson(parse(text));
  ASSERT_EQ(catalog.plugins.size(), 1u);
  const auto package = catalog.plugins[0].resolveForPlatform(QStringLiteral("x64"), QStringLiteral("linux"));
  ASSERT_TRUE(package.has_value());
  const auto& environment = package->entry.environment;
  // The count leaves out the extra " V0 ", so a size of count + 1 would mean that the repeat was
  // added instead of merged.
  ASSERT_EQ(environment.size(), count);
  EXPECT_EQ(environment.front(), std::make_pair(QStringLiteral("V0"), QStringLiteral("last")));
  // The last generated variable is still at the end, which shows that the repeat didn't move V0
  // there.
  EXPECT_EQ(environment.back(), std::make_pair(QStringLiteral("V%1").arg(count - 1), QString::number(count - 1)));
  // Written back (plugin.json, the registry) and read again, it is the same entry.
  EXPECT_EQ(WorkstationPluginEntry::fromJson(package->entry.toJson()), package->entry);
}

// The order of choice is a variant for the processor, then a general variant ("any" or
// "universal"), then the package written directly on the channel, then nothing. Processor names
// are normalized on both sides, in the catalog's keys and in the value asked for.
TEST(WorkstationPluginModelsTest, ChoosesThePackageForTheProcessor) {
  // Puts the tag into the directory, so the path that comes back tells which package was chosen.
  const auto package = [](const std::string& tag) {
    return R"({"localDirectory": "/opt/)" + tag + R"(", "entry": )" + std::string(kEntry) + "}";
  };
  // Reads localDirectory without checking it, which holds because the packages built in this test
  // are local ones.
  const auto chosen = [&](const std::string& channelJson, const QString& arch) -> QString {
    const auto channel = WorkstationPluginPlatformChannel::fromJson(parse(channelJson));
    const auto found = channel.resolveForArch(arch);
    return found ? *found->localDirectory : QStringLiteral("none");
  };
  // Left without its closing brace on purpose: callers append variants and close it, or close it
  // at once for a channel with a default alone.
  const std::string withDefault = R"({"localDirectory": "/opt/default", "entry": )" + std::string(kEntry);
  // "AMD64" and "x64" normalize to the same key, so this variant wins over both the universal one
  // and the default.
  EXPECT_EQ(chosen(withDefault + R"(, "variants": {"AMD64": )" + package("amd64") + R"(, "universal": )" +
                       package("universal") + "}}",
                   QStringLiteral("x64")),
            QStringLiteral("/opt/amd64"));
  // The arm64 variant doesn't fit x86_64, and "any" is taken before the channel's own package.
  EXPECT_EQ(chosen(withDefault + R"(, "variants": {"arm64": )" + package("arm64") + R"(, "any": )" + package("any") + "}}",
                   QStringLiteral("x86_64")),
            QStringLiteral("/opt/any"));
  // With no matching variant, no general one and no default, nothing is offered; a package for
  // another processor is never substituted.
  EXPECT_EQ(chosen(R"({"variants": {"arm64": )" + package("arm64") + "}}", QStringLiteral("x64")), QStringLiteral("none"));
  EXPECT_EQ(chosen(R"({"variants": {"aarch64": )" + package("arm64") + "}}", QStringLiteral("arm64")),
            QStringLiteral("/opt/arm64"));
  EXPECT_EQ(chosen(withDefault + "}", QStringLiteral("x64")), QStringLiteral("/opt/default"));

  // The platform is the running system's key; a catalog without it offers nothing here.
  const auto manifest = WorkstationPluginManifest::fromJson(parse(manifestWith("")));
  EXPECT_TRUE(manifest.resolveForPlatform(QStringLiteral("x64"), QStringLiteral("linux")).has_value());
  EXPECT_FALSE(manifest.resolveForPlatform(QStringLiteral("x64"), QStringLiteral("windows")).has_value());
  // The name is trimmed and lower-cased before the lookup, so " I686 " becomes "i686" and then
  // "x86".
  EXPECT_EQ(WorkstationPluginPlatformChannel::normalizeArchKey(QStringLiteral(" I686 ")), QStringLiteral("x86"));
  // An unknown processor stays unknown instead of turning into a default key.
  EXPECT_EQ(WorkstationPluginPlatformChannel::normalizeArchKey(std::nullopt), std::nullopt);
}

TEST(WorkstationPluginModelsTest, VersionBoundsAreInclusive) {
  struct Case {
    // A fragment pasted into the manifest, hence the leading comma; an empty one leaves the plugin
    // without limits.
    const char* bounds;
    bool compatible;
  };
  const Case cases[] = {
      {"", true},
      {R"(, "minGuiVersion": "2.0.1.0", "maxGuiVersion": "2.0.1.0")", true},
      {R"(, "minGuiVersion": "2.0.1.1")", false},
      {R"(, "minGuiVersion": "2.0.2")", false},
      {R"(, "maxGuiVersion": "2.0.0")", false},
      {R"(, "minGuiVersion": "1.9.0", "maxGuiVersion": "3.0.0")", true},
  };
  for (const Case& c : cases) {
    const auto manifest = WorkstationPluginManifest::fromJson(parse(manifestWith(c.bounds)));
    EXPECT_EQ(manifest.isCompatibleWithGuiVersion(QStringLiteral("2.0.1.0")), c.compatible) << c.bounds;
  }
}

TEST(WorkstationPluginModelsTest, RecordJsonFormsAndCopy) {
  // Microseconds since the Unix epoch. 1,765,000,000 seconds is 2025-12-06 05:46:40 UTC, the
  // installation time expected in the written record.
  platform::ManualClock clock(1'765'000'000'000'000);
  // The record below has no installation time and takes the current one, so the override must be
  // in place before it is read.
  platform::ScopedClockOverride useClock(clock);
  const auto record = InstalledWorkstationPluginRecord::fromJson(parse(
      R"({"pluginId": "vision", "version": "1.0.0", "installDir": "/h/.kestrix/plugins/vision/1.0.0", "entry": )" +
      std::string(kEntry) + R"(, "lastError": "坏了"})"));
  EXPECT_EQ(record.installedAtMicros, 1'765'000'000'000'000);  // missing: now
  // The exact text fixes the member order and shows which members are left out: the entry had no
  // environment and no startup timeout, so neither is written, while the empty argument list is.
  EXPECT_EQ(record.toJson().dump(),
            R"({"pluginId":"vision","version":"1.0.0","installDir":"/h/.kestrix/plugins/vision/1.0.0","entry":{"command":"run","args":[],"healthUrl":"http://127.0.0.1:7001/health"},"installedAt":"2025-12-06T05:46:40.000000Z","lastError":"坏了"})");
  // Arguments that aren't given keep the record's values, including the last error.
  EXPECT_EQ(record.copyWith().lastError, QStringLiteral("坏了"));
  // Passing an empty optional is different from leaving the argument out: it clears the last
  // error, where the call above kept it.
  EXPECT_EQ(record.copyWith(std::nullopt, 5, std::optional<QString>()).lastError, std::nullopt);
  EXPECT_EQ(record.copyWith(QStringLiteral("/x")).installDir, QStringLiteral("/x"));
  EXPECT_EQ(outcome([] { InstalledWorkstationPluginRecord::fromJson(parse(R"({"pluginId": "a", "version": "1", "installDir": "/x", "entry": 1})")); }),
            QStringLiteral("type"));
  // These labels are text shown to users, so a change of wording has to be made here as well.
  EXPECT_EQ(label(WorkstationPluginRuntimeStatus::updateAvailable), QStringLiteral("可更新"));
  EXPECT_EQ(label(WorkstationPluginCategory::optionalBackend), QStringLiteral("增强功能"));
}

}  // namespace
