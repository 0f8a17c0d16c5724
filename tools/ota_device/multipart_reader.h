#pragma once

// Reads a multipart/form-data body as it arrives, without holding it: text fields are kept
// (up to a small cap each), the bytes of file parts go to a callback piece by piece.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace tools {

class MultipartReader {
 public:
  // `onFileBytes(fieldName, bytes)` receives the content of parts that carry a file name.
  MultipartReader(QByteArray boundary, std::function<void(const QByteArray&, QByteArrayView)> onFileBytes);

  // Takes the next bytes of the body; false once the body is malformed.
  bool feed(QByteArrayView bytes);
  // The closing delimiter has been read.
  bool complete() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

  // Text fields (parts without a file name) in order.
  const QList<QPair<QByteArray, QByteArray>>& fields() const { return fields_; }
  QByteArray field(const QByteArray& name) const;
  // Names and file names of the file parts, in order.
  const QList<QPair<QByteArray, QByteArray>>& files() const { return files_; }

 private:
  enum class State { delimiter, afterDelimiter, headers, content, done, failed };
  bool step();

  QByteArray delimiter_;  // "\r\n--" + boundary
  std::function<void(const QByteArray&, QByteArrayView)> onFileBytes_;
  State state_ = State::delimiter;
  QByteArray buffer_;
  QByteArray partName_;
  bool partIsFile_ = false;
  QByteArray fieldValue_;
  QList<QPair<QByteArray, QByteArray>> fields_;
  QList<QPair<QByteArray, QByteArray>> files_;
};

}  // namespace tools
