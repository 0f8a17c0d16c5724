// The state stream's decode of a frame against the full decode of the whole frame: on every seed
// and saved regression of the frame fuzzers, on frames recorded from the simulated controller,
// and on mutations of them. The decoded frame's kind, its members and its whole map must be what
// the full decode gives.

#include "core/communication/robot_state_frame.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdlib>
#include <string>
#include <vector>

using namespace core;
using platform::ordered_json;

namespace {

QString sourceDir() {
  const char* dir = std::getenv("PALOMET_SOURCE_DIR");
  return dir != nullptr ? QString::fromLocal8Bit(dir) : QString();
}

std::vector<QByteArray> filesIn(const QStringList& folders) {
  std::vector<QByteArray> files;
  for (const QString& folder : folders) {
    QDir dir(sourceDir() + "/" + folder);
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files, QDir::Name)) {
      QFile file(info.absoluteFilePath());
      if (file.open(QIODevice::ReadOnly)) files.push_back(file.readAll());
    }
  }
  return files;
}

// Every member the full map names reads the same in place; the whole map is the same.
void expectSameAsFullDecode(const QByteArray& bytes) {
  const std::string name = bytes.left(60).toStdString();
  const RobotStateMap reference =
      detail::mapRobotStateFrameReference(bytes.constData(), bytes.constData() + bytes.size());
  const RobotStateFramePtr frame = RobotStateFrame::decodeUtf8(bytes);
  EXPECT_EQ(frame->isEmpty(), reference.empty()) << name;
  EXPECT_EQ(frame->isPong(), reference.contains("_is_pong")) << name;
  if (frame->isPong()) EXPECT_EQ(frame->pongTimestamp(), reference["timestamp"].get<qint64>()) << name;
  if (frame->isState()) {
    for (const auto& [key, value] : reference.items()) {
      const ordered_json inPlace = frame->member(key).toJson();
      EXPECT_EQ(inPlace, value) << name << " / " << key;
    }
    EXPECT_FALSE(frame->member("no such member").exists()) << name;
  }
  EXPECT_EQ(frame->map(), reference) << name;
  EXPECT_EQ(frame->map().dump(), reference.dump()) << name;
}

TEST(RobotStateFrameTest, SameAsFullDecodeOnEveryCorpus) {
  ASSERT_FALSE(sourceDir().isEmpty()) << "PALOMET_SOURCE_DIR is not set";
  const std::vector<QByteArray> corpus =
      filesIn({"fuzz/corpus/state_frame", "fuzz/corpus/sim_frame", "fuzz/regressions/state_frame",
               "fuzz/regressions/sim_frame", "tests/data/state_frames"});
  const std::vector<QByteArray> recorded = filesIn({"tests/data/state_frames"});
  ASSERT_GE(recorded.size(), 2u) << "frames recorded from the simulated controller";
  for (const QByteArray& frame : recorded) {
    EXPECT_TRUE(RobotStateFrame::decodeUtf8(frame.trimmed())->isState());
  }
  int compared = 0;
  for (const QByteArray& input : corpus) {
    expectSameAsFullDecode(input);
    expectSameAsFullDecode(input.trimmed());
    compared += 2;
  }
  // Cuts and one-byte corruptions of the recorded frames reach both decoders' error paths.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', '.', 'e', 'x', '\x01', '\xc3'};
  const QByteArray frame = recorded.front().trimmed();
  for (qsizetype at = 1; at < frame.size(); at += 7) {
    expectSameAsFullDecode(frame.left(at));
    for (const char c : replacements) {
      QByteArray mutated = frame;
      mutated[at] = c;
      expectSameAsFullDecode(mutated);
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
}

TEST(RobotStateFrameTest, WrapperIdsReplaceTheStatesOwn) {
  const RobotStateFramePtr frame = RobotStateFrame::decodeUtf8(
      R"({"type":"state_frame","frame":"{\"bridge_connection_id\":\"old\",\"serial_number\":\"SN\"}","bridge_connection_id":"c9","bridge_session_id":"s1"})");
  ASSERT_TRUE(frame->isState());
  EXPECT_EQ(frame->member("bridge_connection_id").toJson(), "c9");
  EXPECT_EQ(frame->member("bridge_session_id").toJson(), "s1");
  EXPECT_EQ(frame->member("serial_number").toJson(), "SN");
  EXPECT_EQ(frame->map().dump(), R"({"bridge_connection_id":"c9","serial_number":"SN","bridge_session_id":"s1"})");
  // A state the fast parser leaves to the full decode is read the same way.
  const RobotStateFramePtr escaped = RobotStateFrame::decodeUtf8(
      R"({"type":"state_frame","frame":"{\"serial_number\":\"S\\u004e\"}","bridge_connection_id":"c9"})");
  ASSERT_TRUE(escaped->isState());
  EXPECT_EQ(escaped->member("serial_number").toJson(), "SN");
  EXPECT_EQ(escaped->member("bridge_connection_id").toJson(), "c9");
}

}  // namespace
