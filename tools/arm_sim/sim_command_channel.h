#pragma once

// The simulated controller's small control channel: one text command per line (from the
// program's standard input or its --exec option) that triggers a fault injection, so that a
// person can play failures beside the application. `execute` answers "ok ..." or "error: ...".

#include <QString>
#include <QStringList>

namespace arm_sim {

class ArmSimulator;

class SimCommandChannel {
 public:
  explicit SimCommandChannel(ArmSimulator& sim) : sim_(sim) {}

  QString execute(const QString& line);
  static QString help();

 private:
  QString run(const QStringList& words);
  int armOf(const QString& word) const;  // "1", "2", "left", "right"; throws on others

  ArmSimulator& sim_;
};

}  // namespace arm_sim
