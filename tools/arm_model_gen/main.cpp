// Writes arm.glb, arm_K5.glb and arm_K5L.glb from the arm's geometry table into a folder
// (the application's models live in core/assets/models).
//
//   arm_model_gen <folder>

#include "tools/arm_model_gen/arm_model_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The list includes the program's own name, so one folder argument makes two entries.
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: arm_model_gen <folder>\n");
    return 2;
  }
  const QDir folder(args[1]);
  if (!folder.exists()) {
    std::fprintf(stderr, "no such folder: %s\n", qPrintable(args[1]));
    return 1;
  }
  for (const auto variant : arm_model_gen::allArmModelVariants()) {
    const QString path = folder.filePath(arm_model_gen::armModelFileName(variant));
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves an existing model as it was.
    QSaveFile file(path);
    const QByteArray bytes = arm_model_gen::buildArmModelGlb(variant);
    // The steps depend on each other, and the first failure ends the run; variants committed
    // earlier stay written.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
      std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(file.errorString()));
      return 1;
    }
    std::printf("%s: %lld bytes\n", qPrintable(path), static_cast<long long>(bytes.size()));
  }
  return 0;
}
