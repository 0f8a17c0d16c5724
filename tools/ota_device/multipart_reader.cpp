/*
 * Splits a multipart body that arrives in pieces of any size into kept text fields and streamed
 * file content. feed() appends to buffer_ and runs step() until it needs more input; the steps cut
 * what they have understood off the front of buffer_ and move state_ on. After the first delimiter
 * the states circle through afterDelimiter, headers and content, once per part. Done and failed
 * are final: later bytes are dropped.
 */
#include "tools/ota_device/multipart_reader.h"

namespace tools {
namespace {

constexpr qsizetype kMaxHeaderBytes = 8 * 1024;
constexpr qsizetype kMaxFieldBytes = 64 * 1024;

// The value of `key`="..." in a Content-Disposition line.
QByteArray dispositionValue(const QByteArray& line, const QByteArray& key) {
  const QByteArray marker = key + "=\"";
  qsizetype at = 0;
  while ((at = line.indexOf(marker, at)) >= 0) {
    // Whole parameter names only ("name" must not match inside "filename").
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
      const qsizetype start = at + marker.size();
      const qsizetype end = line.indexOf('"', start);
      // A value without its closing quote counts as missing.
      if (end < 0) return {};
      return line.mid(start, end - start);
    }
    // In filename="a.bin"; name="package" the first hit for name is preceded by 'e' and skipped
    // here; the second follows a space and yields package.
    at += marker.size();
  }
  return {};
}

}  // namespace

MultipartReader::MultipartReader(QByteArray boundary, std::function<void(const QByteArray&, QByteArrayView)> onFileBytes)
    : delimiter_("\r\n--" + boundary), onFileBytes_(std::move(onFileBytes)) {
  // The first delimiter has no line end before it: pretend one came.
  buffer_ = "\r\n";
}

QByteArray MultipartReader::field(const QByteArray& name) const {
  for (const auto& [key, value] : fields_) {
    if (key == name) return value;
  }
  return {};
}

bool MultipartReader::feed(QByteArrayView bytes) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;
  buffer_.append(bytes);
  while (step()) {
  }
  return state_ != State::failed;
}

// One move of the state machine; false when it needs more bytes (or has ended).
bool MultipartReader::step() {
  switch (state_) {
    case State::delimiter: {
      // Preamble: skip to the first delimiter.
      const qsizetype at = buffer_.indexOf(delimiter_);
      if (at < 0) {
        // The tail stays because a delimiter may be cut in two by the arrival of the bytes.
        if (buffer_.size() > delimiter_.size()) buffer_.remove(0, buffer_.size() - delimiter_.size());
        return false;
      }
      buffer_.remove(0, at + delimiter_.size());
      state_ = State::afterDelimiter;
      return true;
    }
    case State::afterDelimiter:
      // Two bytes decide: "--" closes the body, a line end opens another part.
      if (buffer_.size() < 2) return false;
      if (buffer_.startsWith("--")) {
        state_ = State::done;
        return false;
      }
      if (!buffer_.startsWith("\r\n")) {
        state_ = State::failed;
        return false;
      }
      buffer_.remove(0, 2);
      state_ = State::headers;
      return true;
    case State::headers: {
      const qsizetype end = buffer_.indexOf("\r\n\r\n");
      if (end < 0) {
        if (buffer_.size() > kMaxHeaderBytes) state_ = State::failed;
        return false;
      }
      partName_.clear();
      partIsFile_ = false;
      for (const QByteArray& line : buffer_.left(end).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.toLower().startsWith("content-disposition:")) continue;
        partName_ = dispositionValue(trimmed, "name");
        // Tested apart from the value, so a part with filename="" is still a file part.
        partIsFile_ = trimmed.contains("filename=\"");
        const QByteArray fileName = dispositionValue(trimmed, "filename");
        if (partIsFile_) files_.append({partName_, fileName});
      }
      buffer_.remove(0, end + 4);
      fieldValue_.clear();
      state_ = State::content;
      return true;
    }
    case State::content: {
      const qsizetype at = buffer_.indexOf(delimiter_);
      // Without a delimiter in sight, its length less one byte is held back, as those bytes may be
      // its beginning. With boundary abc the delimiter has 7 bytes, so of 10 buffered bytes 4 are
      // passed on and 6 wait.
      const qsizetype usable = at >= 0 ? at : std::max<qsizetype>(0, buffer_.size() - (delimiter_.size() - 1));
      if (usable > 0) {
        // The view points into buffer_ and is valid until the remove() below, so the callback must
        // use or copy the bytes at once.
        const QByteArrayView piece(buffer_.constData(), usable);
        if (partIsFile_) {
          onFileBytes_(partName_, piece);
        } else {
          fieldValue_.append(piece);
          if (fieldValue_.size() > kMaxFieldBytes) {
            state_ = State::failed;
            return false;
          }
        }
        buffer_.remove(0, usable);
      }
      if (at < 0) return false;
      // The content before it is gone by now, so the delimiter stands at the front.
      buffer_.remove(0, delimiter_.size());
      if (!partIsFile_) fields_.append({partName_, fieldValue_});
      state_ = State::afterDelimiter;
      return true;
    }
    case State::done:
    case State::failed:
      return false;
  }
  return false;
}

}  // namespace tools
