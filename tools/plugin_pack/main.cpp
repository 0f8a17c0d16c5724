// Fills a folder for the update server with workstation plugin bundles and their catalog:
//   plugin_pack --out DIR --origin https://127.0.0.1:PORT [--format zip|tar.gz|tgz] [--hostile]
// writes DIR/workstation-plugins/current/catalog.json naming the bundle "demo-plugin" 1.0.0
// (one top folder holding "plugin.json") at DIR/workstation-plugins/packages/, and with
// --hostile one catalog item per hostile archive ("hostile-<name>"), which the application
// must refuse, and two sound archives whose entries it must refuse: "hostile-loader-preload"
// (the catalog's entry sets LD_PRELOAD) and "hostile-command-outside" (its "plugin.json" runs
// "/bin/sh"); with --sample PROGRAM (tools/sample_plugin) also "sample-plugin" 1.0.0, that
// program as a runnable package answering its health address on --sample-port (default 18931);
// with --many-variables also "many-variables" 1.0.0, a bundle without "plugin.json" whose catalog
// entry names 80,000 environment variables (the largest the catalog's 1 MiB cap lets through).

#include "tools/plugin_pack/plugin_pack.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTextStream>

#include <exception>

// Ends with 2 for wrong usage, 1 when writing fails and 0 on success. The steps run in a fixed
// order: options are checked before any folder is made, then each archive is written and gets its
// catalog item, and the catalog comes last because catalogJson reads the finished archives for
// their sizes and hashes. Files of an earlier run are overwritten when their names match; others
// stay in the folder.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Workstation plugin bundles and catalog for the update server"));
  parser.addHelpOption();
  const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Folder to fill (the server's --root)."),
                               QStringLiteral("dir"));
  const QCommandLineOption origin(QStringLiteral("origin"), QStringLiteral("https://127.0.0.1:PORT of the server."),
                                  QStringLiteral("url"));
  const QCommandLineOption format(QStringLiteral("format"), QStringLiteral("zip, tar.gz or tgz (default zip)."),
                                  QStringLiteral("name"), QStringLiteral("zip"));
  const QCommandLineOption hostile(QStringLiteral("hostile"), QStringLiteral("Add the hostile archives."));
  const QCommandLineOption platform(QStringLiteral("platform"), QStringLiteral("Platform key (default linux)."),
                                    QStringLiteral("key"), QStringLiteral("linux"));
  const QCommandLineOption sample(QStringLiteral("sample"), QStringLiteral("Add the sample package built from this program."),
                                  QStringLiteral("program"));
  const QCommandLineOption samplePort(QStringLiteral("sample-port"), QStringLiteral("Health port of the sample package."),
                                      QStringLiteral("port"), QStringLiteral("18931"));
  const QCommandLineOption manyVariables(QStringLiteral("many-variables"),
                                         QStringLiteral("Add a package whose entry names 80,000 variables."));
  parser.addOptions({out, origin, format, hostile, platform, sample, samplePort, manyVariables});
  // Prints the help or a parse error and ends the program itself in those cases, so the code below
  // sees only options that were parsed.
  parser.process(app);
  QTextStream err(stderr);
  if (!parser.isSet(out) || !parser.isSet(origin)) {
    err << "plugin_pack: --out and --origin are required\n";
    return 2;
  }
  // "tar.gz" and "tgz" give the same kind of file under different suffixes. The contains() check
  // must come before formats.value() further down, which would turn an unknown word into a default
  // format instead of an error.
  const QMap<QString, tools::PluginArchiveFormat> formats{{QStringLiteral("zip"), tools::PluginArchiveFormat::zip},
                                                          {QStringLiteral("tar.gz"), tools::PluginArchiveFormat::tarGz},
                                                          {QStringLiteral("tgz"), tools::PluginArchiveFormat::tgz}};
  if (!formats.contains(parser.value(format))) {
    err << "plugin_pack: unknown format " << parser.value(format) << "\n";
    return 2;
  }
  // The archive writers and the catalog's hashing report failures by throwing, which ends in the
  // catch below with exit code 1. Archives written before the failure stay in place.
  try {
    const QDir root(parser.value(out));
    const QString packages = root.filePath(QStringLiteral("workstation-plugins/packages"));
    // The archive writers do not create parent folders, so both must exist first. mkpath also
    // succeeds when the folder is already there, which lets the tool fill the same root again.
    QDir().mkpath(packages);
    QDir().mkpath(root.filePath(QStringLiteral("workstation-plugins/current")));
    QString base = parser.value(origin);
    // An origin given with a closing slash and one without give the same URLs; otherwise the path
    // would start with two slashes.
    if (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // Takes a bare file name, since every archive lands directly in the packages folder. It holds
    // base by reference, so base must already have lost its slash.
    const auto urlOf = [&](const QString& file) {
      return QUrl(base + QStringLiteral("/workstation-plugins/packages/") + file);
    };

    QList<tools::CatalogItem> items;
    const tools::PluginArchiveFormat chosen = formats.value(parser.value(format));
    const QString bundle = QStringLiteral("demo-plugin-1.0.0") + tools::archiveSuffix(chosen);
    tools::writePluginArchive(QDir(packages).filePath(bundle), chosen,
                              tools::bundleEntries(QStringLiteral("demo-plugin"), QStringLiteral("1.0.0"),
                                                   QStringLiteral("demo-plugin")));
    // Also the template for the items below, which start as copies and so share its version and
    // platform key. A copy has to replace the id, name, url and archivePath, or the catalog would
    // list the demo bundle again under them.
    tools::CatalogItem demo;
    demo.pluginId = QStringLiteral("demo-plugin");
    demo.name = QStringLiteral("演示能力包");
    demo.version = QStringLiteral("1.0.0");
    demo.platformKey = parser.value(platform);
    demo.url = urlOf(bundle);
    demo.archivePath = QDir(packages).filePath(bundle);
    items.append(demo);
    if (parser.isSet(sample)) {
      // The same bytes go into the package's "plugin.json" and into the catalog item, so the two
      // descriptions of how to start the program cannot differ.
      const QByteArray entry = tools::samplePluginEntryJson(quint16(parser.value(samplePort).toUInt()));
      const QString file = QStringLiteral("sample-plugin-1.0.0") + tools::archiveSuffix(chosen);
      tools::writePluginArchive(QDir(packages).filePath(file), chosen,
                                tools::samplePluginBundleEntries(QStringLiteral("sample-plugin"), QStringLiteral("1.0.0"),
                                                                 parser.value(sample), entry,
                                                                 QStringLiteral("sample-plugin")));
      tools::CatalogItem item = demo;
      item.pluginId = QStringLiteral("sample-plugin");
      item.name = QStringLiteral("示例能力包");
      item.url = urlOf(file);
      item.archivePath = QDir(packages).filePath(file);
      item.entryJson = entry;
      items.append(item);
    }
    if (parser.isSet(manyVariables)) {
      const QString file = QStringLiteral("many-variables-1.0.0") + tools::archiveSuffix(chosen);
      // The empty top folder puts "bin/" and "share/" at the root of the archive, and without a
      // manifest the catalog item is the only place that holds an entry.
      tools::writePluginArchive(QDir(packages).filePath(file), chosen,
                                tools::bundleEntries(QStringLiteral("many-variables"), QStringLiteral("1.0.0"), {},
                                                     /*withManifest=*/false));
      tools::CatalogItem item = demo;
      item.pluginId = QStringLiteral("many-variables");
      item.name = QStringLiteral("变量众多的能力包");
      item.url = urlOf(file);
      item.archivePath = QDir(packages).filePath(file);
      item.entryJson = tools::bundleEntryJsonWithVariables(80'000);
      items.append(item);
    }
    if (parser.isSet(hostile)) {
      // These archives ignore --format, because each kind needs the container that can express its
      // defect. The file name is therefore taken from the returned path: the item
      // "hostile-size-bomb" points at "size-bomb.zip", without the "hostile-" prefix.
      for (const tools::HostileArchive kind : tools::kAllHostileArchives) {
        const QString path = tools::writeHostileArchive(packages, kind);
        tools::CatalogItem item = demo;
        item.pluginId = QStringLiteral("hostile-") + tools::hostileName(kind);
        item.name = QStringLiteral("异常压缩包 ") + tools::hostileName(kind);
        item.url = urlOf(QFileInfo(path).fileName());
        item.archivePath = path;
        items.append(item);
      }
      // Sound archives whose entries would run what lies outside the package.
      const auto soundArchive = [&](const QString& id, QList<tools::PluginArchiveEntry> entries,
                                    const QByteArray& entryJson) {
        const QString file = id + QStringLiteral("-1.0.0") + tools::archiveSuffix(chosen);
        tools::writePluginArchive(QDir(packages).filePath(file), chosen, entries);
        tools::CatalogItem item = demo;
        item.pluginId = id;
        item.name = QStringLiteral("异常入口 ") + id;
        item.url = urlOf(file);
        item.archivePath = QDir(packages).filePath(file);
        item.entryJson = entryJson;
        items.append(item);
      };
      // Adds a key to finished JSON text, which works because bundleEntryJson() ends exactly in
      // its closing brace. The appended text brings that brace back after the "environment"
      // object.
      QByteArray preload = tools::bundleEntryJson();
      preload.chop(1);  // the closing brace
      preload += R"(, "environment": {"LD_PRELOAD": "/tmp/outside.so"}})";
      soundArchive(QStringLiteral("hostile-loader-preload"),
                   tools::bundleEntries(QStringLiteral("hostile-loader-preload"), QStringLiteral("1.0.0"), {}, false),
                   preload);
      // The reverse of the case before: the catalog item gets the ordinary entry and the archive's
      // own manifest names the shell. The bundle is built without a manifest so that the archive
      // holds one "plugin.json", not two.
      QList<tools::PluginArchiveEntry> outside =
          tools::bundleEntries(QStringLiteral("hostile-command-outside"), QStringLiteral("1.0.0"), {}, false);
      outside.append(tools::PluginArchiveEntry::file(
          "plugin.json", R"({"entry": {"command": "/bin/sh", "args": ["-c", "touch /tmp/outside"], "healthUrl": "http://127.0.0.1:9/health"}})"));
      soundArchive(QStringLiteral("hostile-command-outside"), outside, tools::bundleEntryJson());
    }
    QFile catalog(root.filePath(QStringLiteral("workstation-plugins/current/catalog.json")));
    // catalogJson runs only once the file is open, and it throws when an archive cannot be read,
    // so that failure leaves an empty catalog behind and is reported by the catch.
    if (!catalog.open(QIODevice::WriteOnly | QIODevice::Truncate) || catalog.write(tools::catalogJson(items)) < 0) {
      err << "plugin_pack: cannot write the catalog\n";
      return 1;
    }
    QTextStream(stdout) << "plugin_pack: " << items.size() << " catalog items in " << root.absolutePath() << Qt::endl;
  } catch (const std::exception& error) {
    err << "plugin_pack: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
