#pragma once

// Helpers of the stop, parking and maintenance tests: tasks run in the background while a test
// moves time, and the phases of the "shutdown" events a recorder kept.

#include "platform/text/json.h"
#include "tests/support/background_task.h"
#include "tests/support/recording_diagnostics.h"

#include <string>
#include <vector>

namespace coordinator_test {

using testing_support::Background;
using testing_support::RecordingDiagnostics;

// A recorder of the "shutdown" events, current while the handle lives.
struct ShutdownRecorder : RecordingDiagnostics::Installed {
  ShutdownRecorder() : Installed(QStringLiteral("shutdown")) {}
};

// The phases of the kept "shutdown" events, of one arm's serial or of all.
inline std::vector<std::string> shutdownPhases(const RecordingDiagnostics& recorder, const QString& serial = {}) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events) {
    if (serial.isEmpty() || e.data.value("serial", std::string()) == serial.toStdString()) {
      out.push_back(e.data.value("phase", std::string()));
    }
  }
  return out;
}

}  // namespace coordinator_test
