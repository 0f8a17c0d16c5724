#pragma once

// The headset's command channel: one text command per line (from the program's standard input or
// its --exec option). `execute` answers "ok ..." or "error: ..."; `help` lists the commands.

#include <QString>
#include <QStringList>

namespace vr_headset {

class VrHeadset;

class VrHeadsetCommands {
 public:
  explicit VrHeadsetCommands(VrHeadset& headset) : headset_(headset) {}

  QString execute(const QString& line);
  static QString help();

 private:
  VrHeadset& headset_;
};

}  // namespace vr_headset
