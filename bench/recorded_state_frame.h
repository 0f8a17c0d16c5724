#pragma once

// A state frame recorded from the simulator with the arm standing still, as its text arrives.

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace bench_support {

inline const QString& recordedStillArmFrame() {
  static const QString text = [] {
    QFile file(QStringLiteral(PALOMET_SOURCE_DIR "/tests/data/state_frames/sim_idle.json"));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read the recorded state frame\n");
      std::exit(1);
    }
    return QString::fromUtf8(file.readAll().trimmed());
  }();
  return text;
}

}  // namespace bench_support
