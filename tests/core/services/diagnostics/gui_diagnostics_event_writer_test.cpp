// The journal writer on real temporary files: batches and acknowledgement lines in order, files
// opened only when a batch needs them, a journal that cannot be opened, a closed writer, and a
// worker that ends unasked.

#include "core/communication/io_errors.h"
#include "core/services/diagnostics/gui_diagnostics_event_writer.h"
#include "platform/async/detach.h"
#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"
#include "platform/text/json.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using core::GuiDiagnosticsEventWriter;
using platform::ordered_json;
using testing_support::jsonKeys;
using testing_support::readFileBytes;
using testing_support::readJsonLines;
using testing_support::runTask;

// The fixed text for success matches none of the expected failures, so an unexpected success shows
// up in the comparison. The task is taken by value because running it uses it up.
QString failureText(QCoro::Task<ordered_json> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("no failure");
}

// The acknowledgement file's name is the journal's full name with a suffix: events.jsonl gives
// events.jsonl.writes.jsonl.
class GuiDiagnosticsEventWriterTest : public testing_support::TempDirTest {
 protected:
  QString journal() const { return path(QStringLiteral("events.jsonl")); }
  QString acknowledgements() const { return journal() + QStringLiteral(".writes.jsonl"); }
  std::shared_ptr<GuiDiagnosticsEventWriter> start() { return runTask(GuiDiagnosticsEventWriter::start(journal())); }
};

TEST_F(GuiDiagnosticsEventWriterTest, BatchesAndTheirAcknowledgementsInOrder) {
  const auto writer = start();
  // Three requests in flight at once: replies and lines come in submission order.
  std::vector<QCoro::Task<ordered_json>> replies;
  // A QCoro task starts when it is called, so all three requests are under way before the first
  // reply is awaited.
  for (int i = 1; i <= 3; ++i) {
    replies.push_back(writer->request(QByteArray("line ") + QByteArray::number(i) + '\n',
                                      ordered_json{{"first_sequence", i}, {"events", 1}}));
  }
  for (int i = 1; i <= 3; ++i) {
    const ordered_json reply = runTask(std::move(replies[i - 1]));
    // The caller's own fields come first and in their order, followed by the four the writer adds.
    EXPECT_EQ(jsonKeys(reply), (std::vector<std::string>{"first_sequence", "events", "batch_id", "worker_received_utc",
                                                      "write_started_utc", "write_completed_utc"}));
    // Batch numbers start at 1 for each writer, so here they equal first_sequence.
    EXPECT_EQ(reply["batch_id"], i);
    EXPECT_EQ(reply["first_sequence"], i);
    EXPECT_TRUE(reply["write_completed_utc"].get<std::string>().ends_with("Z"));
  }
  EXPECT_EQ(readFileBytes(journal()), QByteArray("line 1\nline 2\nline 3\n"));
  const std::vector<ordered_json> acks = readJsonLines(acknowledgements());
  ASSERT_EQ(acks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acks[i]["batch_id"], i + 1);

  runTask(writer->close());
  EXPECT_TRUE(writer->isClosed());
  // The refusal has to arrive through the task: an exception from the call itself would be thrown
  // while the argument is evaluated, outside failureText's try block.
  EXPECT_EQ(failureText(writer->request("late\n")), QStringLiteral("Writer is closed"));
  runTask(writer->close());  // a second close does nothing
  EXPECT_EQ(readFileBytes(journal()), QByteArray("line 1\nline 2\nline 3\n"));
}

TEST_F(GuiDiagnosticsEventWriterTest, ClosingWithoutABatchOpensNoFile) {
  const auto writer = start();
  runTask(writer->close());
  EXPECT_TRUE(writer->isClosed());
  EXPECT_FALSE(QFile::exists(journal()));
  EXPECT_FALSE(QFile::exists(acknowledgements()));
}

TEST_F(GuiDiagnosticsEventWriterTest, AJournalThatCannotBeOpenedFailsEachBatchUntilItCan) {
  // A folder where the journal should be: no one can open it for appending.
  ASSERT_TRUE(QDir().mkpath(journal()));
  const auto writer = start();
  // The second round shows that a failed open does not end the writer: the next batch tries again
  // and gets the same answer.
  for (int i = 0; i < 2; ++i) {
    const QString failure = failureText(writer->request("lost\n", ordered_json::object()));
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Cannot open file: "))) << failure.toStdString();
    EXPECT_TRUE(failure.endsWith(QStringLiteral("path = '") + journal() + QStringLiteral("'"))) << failure.toStdString();
  }
  EXPECT_FALSE(QFile::exists(acknowledgements()));
  // rmdir removes only an empty folder, so this also shows that the failed batches left nothing
  // inside.
  ASSERT_TRUE(QDir().rmdir(journal()));
  // The two failed batches used up numbers 1 and 2, so the first one written is 3, though it is
  // the only one acknowledged.
  EXPECT_EQ(runTask(writer->request("kept\n", ordered_json::object()))["batch_id"], 3);
  EXPECT_EQ(readFileBytes(journal()), QByteArray("kept\n"));
  EXPECT_EQ(readJsonLines(acknowledgements()).size(), 1u);
  runTask(writer->close());
}

TEST_F(GuiDiagnosticsEventWriterTest, AWorkerThatEndsUnaskedFailsEverythingAfter) {
  struct Row {
    const char* name;
    // Chooses whether the worker ends by returning or by an exception; the two differ in the text
    // after "exited: ".
    bool throwing;
    QString failure;
  };
  const std::vector<Row> rows = {
      {"returned", false, QStringLiteral("Diagnostic event writer exited: worker exited")},
      {"threw", true, QStringLiteral("Diagnostic event writer exited: diagnostic event writer failed on request")},
  };
  for (const Row& row : rows) {
    const auto writer = start();
    // Awaited before the worker is ended, so the journal holds one finished batch to compare with
    // at the end.
    runTask(writer->request("before\n", ordered_json::object()));
    writer->endWorkerForTesting(row.throwing);
    // A request sent after the worker was told to end waits until the notice fails it.
    EXPECT_EQ(failureText(writer->request("waiting\n", ordered_json::object())), row.failure) << row.name;
    // By now the end of the worker is known, and the request must fail with the same text as the
    // one that waited for the notice.
    EXPECT_EQ(failureText(writer->request("later\n", ordered_json::object())), row.failure) << row.name;
    // failureText takes only tasks with a JSON result, so close() needs its own try block, which
    // also pins the exception type.
    try {
      runTask(writer->close());
      ADD_FAILURE() << row.name << ": the close succeeded";
    } catch (const core::StateError& error) {
      EXPECT_EQ(error.message(), row.failure) << row.name;
    }
    // A failed close does not count as closed.
    EXPECT_FALSE(writer->isClosed()) << row.name;
    // Neither "waiting" nor "later" may reach the file once the worker has ended.
    EXPECT_EQ(readFileBytes(journal()), QByteArray("before\n")) << row.name;
    // Both rows use the same paths and the journal is appended to, so a file left behind would
    // make the second row read "before" twice.
    QFile::remove(journal());
    QFile::remove(acknowledgements());
  }
}

}  // namespace
