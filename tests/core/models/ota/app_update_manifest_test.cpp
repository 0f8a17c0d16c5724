/*
 * Checks the reading of an app update manifest and the choice of a package for a processor
 * architecture. Most manifest tests take baseManifest(), change a few keys and compare either the
 * fields read or the exact text of the platform::FormatException, which is worded for the
 * operator. Several tables also fix the order of the checks, since an input with two faults must
 * report a particular one. The last two tests need no manifest: they build channels by hand for
 * resolveForArch() and call normalizeArchitectureKey() directly.
 */
#include "core/models/ota/app_update_manifest.h"
#include "core/models/ota/architecture_key.h"
#include "../model_test_util.h"
#include "platform/text/errors.h"

#include <gtest/gtest.h>

#include <exception>

using core::AppUpdateManifest;
using core::PlatformUpdateChannel;
using platform::ordered_json;

namespace {

// Holds 64 hexadecimal digits, so dropping the first one gives a 63-digit value that must be
// refused for its length.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ordered_json package(const char* url) { return {{"url", url}}; }

ordered_json baseManifest() {
  return {{"version", "2.0.1+1005"},
          {"releaseVersion", "2.0.1.5"},
          {"publishedAt", "2026-12-01T08:00:00Z"},
          {"releaseNotes", {" 新功能 "}},
          {"changelog", {{"en", "New"}, {"zh", "新功能"}}},
          {"platforms",
           {{"windows",
             {{"url", "https://u.example/win.exe"},
              {"sha256", " " + std::string(64, 'A') + " "},
              {"size", "4096"},
              {"variants", {{"arm64", package("https://u.example/win-arm.exe")}}}}}}}};
}

// Returning a marker for success lets accepted and refused inputs share one table. An exception of
// another type is not caught and fails the test.
QString readError(const ordered_json& json) {
  try {
    AppUpdateManifest::fromJson(json);
    return QStringLiteral("<accepted>");
  } catch (const platform::FormatException& e) {
    return QString::fromUtf8(e.what());
  }
}

TEST(AppUpdateManifestTest, ReadsTheManifest) {
  const AppUpdateManifest m = AppUpdateManifest::fromJson(baseManifest());
  // The version text is split at "+": 2.0.1 stays as the version and 1005 becomes the build
  // number.
  EXPECT_EQ(m.version, "2.0.1");
  EXPECT_EQ(m.buildNumber, 1005);
  EXPECT_EQ(m.releaseVersion, "2.0.1.5");
  // Microseconds since the Unix epoch in UTC: 2026-12-01T08:00:00Z is 1,796,112,000 seconds, times
  // one million.
  EXPECT_EQ(m.publishedAtMicros, 1'796'112'000'000'000LL);
  // The listed note comes first after trimming. The Chinese changelog entry repeats it and is
  // dropped, which leaves only the English entry to add.
  EXPECT_EQ(m.releaseNotes, (QStringList{"新功能", "New"}));
  ASSERT_EQ(m.platforms.size(), 1u);
  // Platforms are held as a list of key and channel pairs, which keeps an order. The reference
  // points into m, so m must outlive it.
  const PlatformUpdateChannel& windows = m.platforms[0].second;
  EXPECT_EQ(m.platforms[0].first, "windows");
  EXPECT_EQ(windows.defaultPackage, (core::PlatformUpdateInfo{"https://u.example/win.exe", 4096}));
  EXPECT_EQ(windows.variants.size(), 1u);
  EXPECT_EQ(m.channelFor("Windows"), nullptr);  // keys as written

  // "release_date" stands in for an absent or null "publishedAt"; an unreadable time is none.
  EXPECT_EQ(AppUpdateManifest::fromJson(edited(baseManifest(), {{"publishedAt", nullptr}, {"release_date", "2026-12-01"}}))
                .publishedAtMicros.has_value(),
            true);
  // A bad time does not refuse the manifest, unlike a bad version or size; the field is simply
  // left without a value.
  EXPECT_FALSE(AppUpdateManifest::fromJson(edited(baseManifest(), {{"publishedAt", "yesterday"}})).publishedAtMicros);
  EXPECT_FALSE(AppUpdateManifest::fromJson(edited(baseManifest(), {{"publishedAt", 5}})).publishedAtMicros);
}

TEST(AppUpdateManifestTest, VersionBuildAndReleaseVersion) {
  // A separate "buildNumber" wins over the "+" suffix: 8 beats +7, and 1006 then clashes with
  // release version 2.0.1.5. Text that is no number falls back to the suffix if there is one, so
  // "abc" with +7 gives 7, but is refused when the version has no suffix. A negative number is
  // refused. A release version must have four numeric parts that match the version and build.
  struct Case {
    ordered_json changes;  // keys replaced in the base manifest (null removes... see kRemove)
    QString result;        // "version build release", or the format error
  } cases[] = {
      {{}, "2.0.1 1005 2.0.1.5"},
      {{{"version", " 2.0.1+1005 "}}, "2.0.1 1005 2.0.1.5"},
      {{{"releaseVersion", "2.0.1.1000"}}, "四段发布版本与安装包版本不一致"},
      {{{"buildNumber", 1006}}, "四段发布版本与安装包版本不一致"},
      {{{"releaseVersion", "2.0.2.5"}}, "四段发布版本与安装包版本不一致"},
      {{{"releaseVersion", "2.0.1"}}, "四段发布版本与安装包版本不一致"},
      {{{"releaseVersion", "2.0.1.x"}}, "四段发布版本与安装包版本不一致"},
      {{{"releaseVersion", 2015}}, "更新清单 releaseVersion 无效"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1"}}, "2.0.1 - -"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1"}, {"buildNumber", "35"}}, "2.0.1 35 -"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1"}, {"buildNumber", -3}}, "更新清单 buildNumber 无效"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1"}, {"buildNumber", "abc"}}, "更新清单 buildNumber 无效"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1+7"}, {"buildNumber", "abc"}}, "2.0.1 7 -"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1+7"}, {"buildNumber", 8}}, "2.0.1 8 -"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1+x"}}, "更新清单 version 中的 build number 无效"},
      {{{"releaseVersion", nullptr}, {"version", "2.0.1+-1"}}, "更新清单 version 中的 build number 无效"},
      {{{"releaseVersion", nullptr}, {"version", "1.2.3-rc.1"}}, "1.2.3-rc.1 - -"},
      {{{"version", "  "}}, "更新清单缺少 version"},
      {{{"version", 2}}, "更新清单缺少 version"},
      // Platforms are read before the build number and the release version.
      {{{"platforms", ordered_json::object()}, {"buildNumber", -1}}, "更新清单 platforms 不能为空"},
  };
  int row = 0;
  for (const Case& c : cases) {
    ordered_json json = baseManifest();
    // Null is assigned here and the key stays, unlike with edited() and kRemove. The rows with a
    // null releaseVersion therefore rely on the reader treating null as absent.
    for (const auto& [key, value] : c.changes.items()) json[key] = value;
    QString got;
    try {
      const AppUpdateManifest m = AppUpdateManifest::fromJson(json);
      // Folds three fields into one string so that a row can state its whole result; "-" marks a
      // field without a value.
      got = m.version + " " + (m.buildNumber ? QString::number(*m.buildNumber) : "-") + " " +
            m.releaseVersion.value_or("-");
    } catch (const platform::FormatException& e) {
      got = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(got, c.result) << "row " << row;
    ++row;
  }
}

// A version that is no version is refused in the operator's words, naming the field and its value
// as written (on one line, cut when long); the version reader's own words are nested for the log.
TEST(AppUpdateManifestTest, AVersionThatIsNoVersionIsNamedInTheOperatorsWords) {
  // This is 63 characters long. The operator's message keeps the first 40, which are "1." and 38
  // nines, and adds an ellipsis, while the nested message keeps the full text.
  const std::string longVersion = "1." + std::string(60, '9') + "x";
  // The two texts can quote different values. For "abc+5" the operator sees the value as written,
  // but the reader's message has only "abc", because the suffix was split off first. A line break
  // becomes a space for the operator and stays in the nested text.
  struct Case {
    std::string version;
    QString text;      // the operator's words
    QString reader;    // the version reader's
  } cases[] = {
      {"2.0", "更新清单 version “2.0” 不是有效的版本号", "Could not parse \"2.0\"."},
      {"latest", "更新清单 version “latest” 不是有效的版本号", "Could not parse \"latest\"."},
      {" 1.x ", "更新清单 version “1.x” 不是有效的版本号", "Could not parse \"1.x\"."},
      {"2.0.1+", "更新清单 version “2.0.1+” 不是有效的版本号", "Could not parse \"2.0.1+\"."},
      {"abc+5", "更新清单 version “abc+5” 不是有效的版本号", "Could not parse \"abc\"."},
      {"2.0\n1", "更新清单 version “2.0 1” 不是有效的版本号", "Could not parse \"2.0\n1\"."},
      {"2.0.1.70000", "更新清单 version “2.0.1.70000” 不是有效的版本号", "OTA version component exceeds 65535: 2.0.1.70000"},
      {"99999999999999999999.0.0.0", "更新清单 version “99999999999999999999.0.0.0” 不是有效的版本号",
       "Invalid radix-10 number"},
      {longVersion, "更新清单 version “" + QString::fromStdString(longVersion.substr(0, 40)) + "…” 不是有效的版本号",
       "Could not parse \"" + QString::fromStdString(longVersion) + "\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    try {
      // Without removing releaseVersion, its comparison with the version could be what refuses the
      // input, and the row would no longer test the version text.
      AppUpdateManifest::fromJson(edited(baseManifest(), {{"version", c.version}, {"releaseVersion", kRemove}}));
      ADD_FAILURE() << "accepted";
    } catch (const platform::FormatException& e) {
      EXPECT_EQ(QString::fromUtf8(e.what()), c.text);
      // std::throw_with_nested throws a type derived from both the given exception and
      // std::nested_exception, so a cast from the caught base reaches the inner one. The cast
      // gives null if the exception was thrown plainly, and the assertion stops the test before
      // that pointer is used.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      try {
        // Throws the stored inner exception again so that its own message can be compared.
        nested->rethrow_nested();
      } catch (const platform::FormatException& reader) {
        EXPECT_EQ(QString::fromUtf8(reader.what()), c.reader);
      }
    }
  }
}

TEST(AppUpdateManifestTest, PlatformAndPackageRejections) {
  const ordered_json base = edited(baseManifest(), {{"releaseVersion", kRemove}});
  // Replaces the whole "platforms" object, so no field of the base windows channel, such as its
  // valid url, remains to hide a fault.
  const auto withWindows = [&](ordered_json channel) { return edited(base, {{"platforms", {{"windows", channel}}}}); };
  // A url that is present but null or blank is reported as a missing link, whereas a channel with
  // neither url nor variants gets a message of its own. An invalid link is quoted untrimmed,
  // spaces included. A size of 1.0 is refused although it is whole, while the base manifest shows
  // that digits in text are accepted. Null for sha256 or size counts as absent.
  struct Case {
    ordered_json json;
    QString error;
  } cases[] = {
      {edited(base, {{"platforms", {{"windows", "x"}}}}), "平台 windows 的更新信息格式错误"},
      {edited(base, {{"platforms", kRemove}}), "更新清单缺少 platforms/components"},
      {edited(base, {{"platforms", "x"}, {"components", ordered_json::object()}}), "更新清单缺少 platforms/components"},
      {edited(base, {{"platforms", kRemove}, {"components", {1}}}), "更新组件格式错误"},
      {edited(base, {{"platforms", kRemove}, {"components", {{{"arch", "solaris"}, {"url", "https://u.example/a"}}}}}),
       "更新清单缺少可识别平台组件"},
      {edited(base, {{"platforms", kRemove}, {"components", {{{"arch", 3}, {"url", "https://u.example/a"}}}}}),
       "更新清单缺少可识别平台组件"},
      {withWindows(ordered_json::object()), "平台更新信息缺少 url 或 variants"},
      {withWindows({{"variants", ordered_json::object()}}), "平台更新信息缺少 url 或 variants"},
      {withWindows({{"variants", {1}}}), "平台 variants 格式错误"},
      {withWindows({{"variants", {{"x64", "u"}}}}), "平台变体 x64 的更新信息格式错误"},
      {withWindows({{"url", nullptr}}), "更新链接缺失"},
      {withWindows({{"url", " "}}), "更新链接缺失"},
      {withWindows({{"url", "http://u.example/a.exe"}}), "更新链接无效: http://u.example/a.exe"},
      {withWindows({{"url", " https:// "}}), "更新链接无效:  https:// "},
      {withWindows({{"url", "https://u.example/a"}, {"sha256", kSha.substr(1)}}), "更新包 SHA256 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"sha256", 5}}), "更新包 SHA256 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"size", 0}}), "更新包 size 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"size", 1.0}}), "更新包 size 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"size", "-4"}}), "更新包 size 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"size", "4k"}}), "更新包 size 无效"},
      {withWindows({{"url", "https://u.example/a"}, {"sha256", nullptr}, {"size", nullptr}}), "<accepted>"},
      {withWindows({{"variants", {{"x64", {{"url", "ftp://u.example/a"}}}}}}), "更新链接无效: ftp://u.example/a"},
  };
  int row = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(readError(c.json), c.error) << "row " << row;
    ++row;
  }
}

TEST(AppUpdateManifestTest, ComponentsNameTheirPlatform) {
  // Components are an alternative to "platforms": each one's "arch" names the platform, and a
  // missing or null "arch" takes the top-level one. The first and last entries therefore both mean
  // windows. An unknown name such as "beos" is skipped before its url is checked, so that bad url
  // does no harm.
  const ordered_json json = {
      {"version", "2.0.2"},
      {"arch", "Windows-x64"},
      {"components",
       {{{"url", "https://u.example/first.exe"}},  // the top-level "arch"
        {{"arch", " Ubuntu-Linux "}, {"url", "https://u.example/a.deb"}},
        {{"arch", "darwin-arm64"}, {"url", "https://u.example/a.dmg"}},
        {{"arch", "OSX"}, {"url", "https://u.example/b.dmg"}},
        {{"arch", "android"}, {"url", "https://u.example/a.apk"}},
        {{"arch", "iOS"}, {"url", "https://u.example/a.ipa"}},
        {{"arch", "beos"}, {"url", "not even checked"}},
        {{"arch", nullptr}, {"url", "https://u.example/last.exe"}}}}};
  const AppUpdateManifest m = AppUpdateManifest::fromJson(json);
  QStringList got;
  // Every component kept here supplies a url directly, so defaultPackage has a value and can be
  // dereferenced.
  for (const auto& [key, channel] : m.platforms) got << key + "=" + channel.defaultPackage->url;
  // When two components name one platform, the later package replaces the earlier but keeps its
  // place: windows stays first with last.exe, and macos holds b.dmg.
  EXPECT_EQ(got, (QStringList{"windows=https://u.example/last.exe", "linux=https://u.example/a.deb",
                              "macos=https://u.example/b.dmg", "android=https://u.example/a.apk",
                              "ios=https://u.example/a.ipa"}));
}

TEST(AppUpdateManifestTest, ArchitectureChoice) {
  // The url doubles as a label, so a row can tell which entry was chosen.
  const auto info = [](const char* url) { return core::PlatformUpdateInfo{QString::fromLatin1(url), std::nullopt}; };
  const PlatformUpdateChannel defaultOnly{info("default"), {}};
  const PlatformUpdateChannel amdUniversal{std::nullopt, {{"amd64", info("amd64")}, {"universal", info("universal")}}};
  const PlatformUpdateChannel fallbacks{info("default"), {{"any", info("any")}, {"ALL", info("ALL")}, {"arm", info("arm")}}};
  const PlatformUpdateChannel noMatch{info("default"), {{"x86", info("x86")}}};
  const PlatformUpdateChannel variantsOnly{std::nullopt, {{" AArch64 ", info("aarch64")}, {"arm64", info("arm64")}}};
  // The choice tries a variant for the same normalised architecture, then a universal one, then
  // the default package. With fallbacks, x64 has no variant and takes "any" ahead of the default.
  // Variant keys are normalised too, so " AArch64 " matches arm64-v8a. If nothing fits and there
  // is no default, the result is empty.
  struct Case {
    const PlatformUpdateChannel* channel;
    const char* architecture;
    const char* chosen;  // url, or "" for none
  } cases[] = {
      {&defaultOnly, "riscv64", "default"},
      {&amdUniversal, "x64", "amd64"},
      {&amdUniversal, " X86_64 ", "amd64"},
      {&amdUniversal, "arm64", "universal"},
      {&fallbacks, "x64", "any"},  // "ALL" is not the exact key "all"
      {&fallbacks, "armeabi-v7a", "arm"},
      {&noMatch, "x64", "default"},
      {&noMatch, "i686", "x86"},
      {&variantsOnly, "arm64-v8a", "aarch64"},  // the first in manifest order
      {&variantsOnly, "x64", ""},
  };
  for (const Case& c : cases) {
    const auto chosen = c.channel->resolveForArch(QString::fromLatin1(c.architecture));
    // A default QString compares equal to an empty one, so "" in the table stands for no package.
    EXPECT_EQ(chosen ? chosen->url : QString(), QString::fromLatin1(c.chosen)) << c.architecture;
  }
}

TEST(ArchitectureKeyTest, Normalisation) {
  // Spaces are trimmed and case is ignored before the aliases are looked up. An unknown name is
  // not an error: " RISCV64 " comes back as "riscv64", and empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"x64", "x64"},       {"AMD64", "x64"},      {" x86_64 ", "x64"}, {"arm64", "arm64"},        {"aarch64", "arm64"},
      {"arm64-v8a", "arm64"}, {"x86", "x86"},      {"ia32", "x86"},     {"i386", "x86"},           {"i686", "x86"},
      {"arm", "arm"},       {"armeabi-v7a", "arm"}, {"Universal", "universal"}, {"all", "universal"}, {"any", "universal"},
      {" RISCV64 ", "riscv64"}, {"", ""},
  };
  for (const auto& [written, normalized] : cases) {
    EXPECT_EQ(core::normalizeArchitectureKey(QString::fromLatin1(written)), QString::fromLatin1(normalized)) << written;
  }
}

}  // namespace
