/*
 * Appends batches of bytes to a journal on a worker and tells each caller how its batch fared. A
 * request gets a number, leaves a shared result under it and is posted; the worker writes the
 * batch, adds a line about it to a second file and replies with the number, by which receive finds
 * the result to complete or fail. A writer comes from start, which waits for the worker's Ready.
 * Closing is a request without bytes. If the worker ends unexpectedly, the waiting requests fail,
 * and later ones fail with the same error.
 */
#include "core/services/diagnostics/gui_diagnostics_event_writer.h"

#include "core/communication/io_errors.h"
#include "platform/async/shared_result.h"
#include "platform/text/iso_time.h"
#include "platform/text/text_form.h"

#include <QFile>

#include <chrono>
#include <map>
#include <stdexcept>

namespace core {

using platform::ordered_json;

namespace {

// The worker reads the system clock itself: the application's clock belongs to the UI thread.
QString utcNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return platform::isoUtc(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// A failure of one journal file, as the worker reports it.
struct WorkerFileError {
  QString message;
  QString path;
};

// A file is opened at its first use and then stays open. After a failed open it is still closed,
// so the next batch tries again.
void openForAppend(QFile& file) {
  if (file.isOpen()) return;
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    throw WorkerFileError{QStringLiteral("Cannot open file: ") + file.errorString(), file.fileName()};
  }
}

void writeAll(QFile& file, const QByteArray& bytes) {
  // The flush hands Qt's buffer to the operating system, so a write error shows up with this batch
  // and not with a later one.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    // Copied before unsetError clears the text; without that reset the old error would still be
    // set at the next batch.
    const WorkerFileError error{QStringLiteral("Cannot write file: ") + file.errorString(), file.fileName()};
    file.unsetError();
    throw error;
  }
}

}  // namespace

// What callers are waiting for: the worker's start, and the requests posted but not yet answered,
// by number.
struct GuiDiagnosticsEventWriter::Pending {
  std::map<qint64, std::shared_ptr<platform::SharedResult<ordered_json>>> replies;
  platform::SharedResult<void> ready;
};

GuiDiagnosticsEventWriter::GuiDiagnosticsEventWriter(QString journalPath)
    : journalPath_(std::move(journalPath)), pending_(std::make_shared<Pending>()) {}

GuiDiagnosticsEventWriter::~GuiDiagnosticsEventWriter() = default;

QCoro::Task<std::shared_ptr<GuiDiagnosticsEventWriter>> GuiDiagnosticsEventWriter::start(QString journalPath) {
  std::shared_ptr<GuiDiagnosticsEventWriter> writer(new GuiDiagnosticsEventWriter(journalPath));
  // The writer owns the worker, so a strong pointer in the worker's callback would keep both alive
  // for good.
  std::weak_ptr<GuiDiagnosticsEventWriter> weak = writer;
  writer->worker_ = Worker::start([journalPath](Worker::Channel& channel) { run(journalPath, channel); },
                                  [weak](Worker::Incoming message) {
                                    if (const auto self = weak.lock()) self->receive(std::move(message));
                                  });
  const std::shared_ptr<Pending> pending = writer->pending_;
  try {
    // Fails through failWith when the worker ends before it is ready, so the caller gets an
    // exception and no writer.
    co_await pending->ready.wait();
  } catch (...) {
    writer->worker_->closePort();
    throw;
  }
  co_return writer;
}

// ---- worker ----

void GuiDiagnosticsEventWriter::run(const QString& journalPath, Worker::Channel& channel) {
  QFile journal(journalPath);
  QFile acknowledgements(journalPath + QStringLiteral(".writes.jsonl"));
  // Neither file has been opened yet: a path that cannot be written shows only in the reply to the
  // first batch.
  channel.send(Ready{});
  while (std::optional<Request> request = channel.receive()) {
    // Both test endings lie outside the try block below, so the worker really ends and no Reply is
    // sent.
    if (request->testEnd == Request::TestEnd::exit) return;
    if (request->testEnd == Request::TestEnd::fail) throw std::runtime_error("diagnostic event writer failed on request");
    // Anything but an object is replaced by an empty one, as the keys below need an object. They
    // overwrite keys of the same name from the caller.
    ordered_json meta = request->meta.is_object() ? request->meta : ordered_json::object();
    meta["batch_id"] = request->number;
    meta["worker_received_utc"] = utcNow().toStdString();
    try {
      // Missing bytes mean close; an empty byte array is still a batch. The files are closed
      // before the reply, so the caller of close can rely on that.
      if (!request->bytes) {
        journal.close();
        acknowledgements.close();
        channel.send(Reply{request->number, std::nullopt, QString(), std::move(meta)});
        return;
      }
      openForAppend(journal);
      meta["write_started_utc"] = utcNow().toStdString();
      writeAll(journal, *request->bytes);
      meta["write_completed_utc"] = utcNow().toStdString();
      openForAppend(acknowledgements);
      // Written after the journal's flush, so a line here stands for a batch already written. If
      // this step fails, the request fails although its batch is in the journal.
      writeAll(acknowledgements, QByteArray::fromStdString(meta.dump()) + '\n');
      channel.send(Reply{request->number, std::nullopt, QString(), std::move(meta)});
    } catch (const WorkerFileError& error) {
      // A file error fails only this request; the loop goes on with the next.
      channel.send(Reply{request->number, error.message, error.path, ordered_json()});
    } catch (...) {
      channel.send(Reply{request->number, platform::errorText(std::current_exception()), journalPath, ordered_json()});
    }
  }
}

// ---- recorder side ----

QCoro::Task<ordered_json> GuiDiagnosticsEventWriter::request(QByteArray bytes, ordered_json meta) {
  return send(std::move(bytes), std::move(meta));
}

QCoro::Task<ordered_json> GuiDiagnosticsEventWriter::send(std::optional<QByteArray> bytes, ordered_json meta) {
  // Checked before closed_, so that later callers see why the worker ended.
  if (failure_) std::rethrow_exception(failure_);
  if (closed_) throw StateError(QStringLiteral("Writer is closed"));
  const qint64 number = ++lastRequest_;
  if (!bytes) closeRequest_ = number;
  auto reply = std::make_shared<platform::SharedResult<ordered_json>>();
  // Entered before the post, so the answer finds its number whenever it comes.
  pending_->replies.emplace(number, reply);
  // A worker that has ended takes nothing more; its exit notice, already on its way, fails the reply.
  worker_->post(Request{number, std::move(bytes), std::move(meta), Request::TestEnd::none});
  co_return co_await reply->wait();
}

QCoro::Task<void> GuiDiagnosticsEventWriter::close() {
  if (closed_) co_return;
  const std::shared_ptr<GuiDiagnosticsEventWriter> keep = shared_from_this();
  co_await send(std::nullopt, ordered_json::object());
  // Set only after the worker's answer: if the close request fails, the writer does not count as
  // closed.
  closed_ = true;
  worker_->closePort();
}

void GuiDiagnosticsEventWriter::receive(Worker::Incoming message) {
  // Completing a result may let a waiter drop the last other reference to this writer.
  const std::shared_ptr<GuiDiagnosticsEventWriter> keep = shared_from_this();
  if (auto* fromWorker = std::get_if<std::variant<Ready, Reply>>(&message)) {
    if (std::holds_alternative<Ready>(*fromWorker)) {
      pending_->ready.complete();
      return;
    }
    Reply& reply = std::get<Reply>(*fromWorker);
    const auto found = pending_->replies.find(reply.number);
    if (found == pending_->replies.end()) return;  // an unknown request number
    const std::shared_ptr<platform::SharedResult<ordered_json>> result = found->second;
    // Taken out before it is completed, since a resumed waiter may send again and change the map.
    pending_->replies.erase(found);
    if (!reply.error) {
      // The worker's exit notice may arrive before close has resumed and set closed_; this flag
      // keeps it from being taken for a failure.
      if (closeRequest_ == reply.number) closeAcknowledged_ = true;
      result->complete(reply.meta.is_object() ? std::move(reply.meta) : ordered_json::object());
    } else {
      result->fail(std::make_exception_ptr(FileSystemException(*reply.error, reply.errorPath)));
    }
    return;
  }
  // The platform's notice: the worker failed or ended. A writer that closed, or whose close the
  // worker has answered, expects its end.
  if (closed_ || closeAcknowledged_ || failure_) return;
  failWith(std::get<platform::WorkerNotice>(message).text);
}

void GuiDiagnosticsEventWriter::failWith(const QString& notice) {
  failure_ = std::make_exception_ptr(StateError(QStringLiteral("Diagnostic event writer exited: ") + notice));
  pending_->ready.fail(failure_);
  // The map is emptied first and failure_ is already set: a waiter that sends again gets the
  // exception and cannot disturb this loop.
  auto replies = std::exchange(pending_->replies, {});
  for (auto& [number, result] : replies) result->fail(failure_);
  worker_->closePort();
}

void GuiDiagnosticsEventWriter::endWorkerForTesting(bool throwing) {
  Request request;
  request.testEnd = throwing ? Request::TestEnd::fail : Request::TestEnd::exit;
  worker_->post(std::move(request));
}

}  // namespace core
