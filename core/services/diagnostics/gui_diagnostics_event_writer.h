#pragma once

// The diagnostics journal writer: a background worker that appends batches of journal lines to
// "events.jsonl" and, for each batch, one acknowledgement line (the batch's metadata with the
// worker's own fields) to "events.jsonl.writes.jsonl", and answers every request in order. All
// blocking journal work happens there; the recorder side lives on the UI event loop and only
// exchanges copies with it.
//
// The worker opens each file when the first batch needs it and keeps it open; a file that could
// not be opened is tried again by the next batch. A failed write fails only that request.
// When the worker fails or ends without being asked, every waiting and later request (and
// close) fails with the StateError "Diagnostic event writer exited: " + the worker's notice.

#include "platform/async/message_worker.h"
#include "platform/text/json.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace core {

class GuiDiagnosticsEventWriter : public std::enable_shared_from_this<GuiDiagnosticsEventWriter> {
 public:
  // Starts the worker for `journalPath` and waits until it is ready; fails when the worker
  // cannot start or ends before it is ready.
  static QCoro::Task<std::shared_ptr<GuiDiagnosticsEventWriter>> start(QString journalPath);

  ~GuiDiagnosticsEventWriter();
  GuiDiagnosticsEventWriter(const GuiDiagnosticsEventWriter&) = delete;
  GuiDiagnosticsEventWriter& operator=(const GuiDiagnosticsEventWriter&) = delete;

  // Appends `bytes` (the UTF-8 text of a batch) to the journal and its acknowledgement line;
  // the result is `meta` with "batch_id", "worker_received_utc", "write_started_utc" and
  // "write_completed_utc" added. Fails at once with the writer's failure, or with the
  // StateError "Writer is closed"; a failed write is a FileSystemException with the worker's text.
  QCoro::Task<platform::ordered_json> request(QByteArray bytes,
                                              platform::ordered_json meta = platform::ordered_json::object());

  // Closes both files and ends the worker; nothing once closed. A failure leaves the writer open.
  QCoro::Task<void> close();

  bool isClosed() const { return closed_; }
  // The error that ended the writer, or none.
  std::exception_ptr failure() const { return failure_; }
  const QString& journalPath() const { return journalPath_; }

  // For tests: the worker thread ends at its next request as if it failed (`throwing`) or
  // returned without being asked; the recorder side learns it from the platform's notice.
  void endWorkerForTesting(bool throwing);

  // The copies exchanged with the worker.
  struct Request {
    enum class TestEnd { none, exit, fail };
    qint64 number = 0;
    std::optional<QByteArray> bytes;  // none: close
    platform::ordered_json meta;
    TestEnd testEnd = TestEnd::none;
  };
  struct Ready {};
  struct Reply {
    qint64 number = 0;
    std::optional<QString> error;  // the failure's text; none on success
    QString errorPath;
    platform::ordered_json meta;
  };
  using Worker = platform::MessageWorker<Request, std::variant<Ready, Reply>>;

 private:
  explicit GuiDiagnosticsEventWriter(QString journalPath);
  static void run(const QString& journalPath, Worker::Channel& channel);
  QCoro::Task<platform::ordered_json> send(std::optional<QByteArray> bytes, platform::ordered_json meta);
  void receive(Worker::Incoming message);
  void failWith(const QString& notice);

  struct Pending;

  QString journalPath_;
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<Pending> pending_;
  qint64 lastRequest_ = 0;
  std::optional<qint64> closeRequest_;
  bool closeAcknowledged_ = false;
  std::exception_ptr failure_;
  bool closed_ = false;
};

}  // namespace core
