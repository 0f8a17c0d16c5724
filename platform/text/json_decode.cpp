#include "platform/text/json_decode.h"

#include "platform/text/errors.h"
#include "platform/text/format_errors.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Members = ordered_json::object_t::Container;

// Builds the document from the parser's events, like the library's own builder, but refuses to
// open a container past the depth limit and finds duplicate keys of large objects through a
// hash index (the ordered map searches its members one by one, which is quadratic for an object
// with many thousands of keys).
class BoundedBuilder {
 public:
  BoundedBuilder(ordered_json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(ordered_json::number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(ordered_json::number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(ordered_json::number_float_t value, const ordered_json::string_t&) {
    return place(value) != nullptr;
  }
  bool string(ordered_json::string_t& value) { return place(std::move(value)) != nullptr; }
  bool binary(ordered_json::binary_t& value) { return place(std::move(value)) != nullptr; }

  bool start_object(std::size_t) { return open(ordered_json::value_t::object); }
  bool start_array(std::size_t) { return open(ordered_json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(ordered_json::string_t& key) {
    Open& top = stack_.back();
    Members& members = top.node->get_ref<ordered_json::object_t&>();
    if (!top.index && members.size() >= kIndexFrom) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      top.index->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
    }
    if (top.index) {
      const auto [it, inserted] = top.index->try_emplace(key, members.size());
      if (!inserted) {
        slot_ = &members[it->second].second;
        return true;
      }
    } else {
      for (auto& member : members) {
        if (member.first == key) {
          slot_ = &member.second;
          return true;
        }
      }
    }
    members.emplace_back(std::move(key), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& error) {
    error_ = error.what();
    errorPosition_ = position;
    return false;
  }

  const std::string& error() const { return error_; }
  // Bytes read when the parser gave up (the offending byte is the last of them); none when the
  // depth limit stopped it.
  std::optional<std::size_t> errorPosition() const { return errorPosition_; }
  bool nestedTooDeep() const { return nestedTooDeep_; }

 private:
  static constexpr std::size_t kIndexFrom = 32;

  struct Open {
    ordered_json* node;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  template <class Value>
  ordered_json* place(Value&& value) {
    if (stack_.empty()) {
      root_ = ordered_json(std::forward<Value>(value));
      return &root_;
    }
    ordered_json& top = *stack_.back().node;
    if (top.is_array()) {
      auto& elements = top.get_ref<ordered_json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *slot_ = ordered_json(std::forward<Value>(value));
    return slot_;
  }

  bool open(ordered_json::value_t kind) {
    if (maxDepth_ >= 0 && static_cast<int>(stack_.size()) >= maxDepth_) {
      error_ = "JSON value is nested deeper than " + std::to_string(maxDepth_) + " levels";
      nestedTooDeep_ = true;
      return false;
    }
    stack_.push_back(Open{place(kind), nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ordered_json& root_;
  const int maxDepth_;
  std::vector<Open> stack_;
  ordered_json* slot_ = nullptr;
  std::string error_;
  std::optional<std::size_t> errorPosition_;
  bool nestedTooDeep_ = false;
};

// Why a text was refused and where: the byte offset of the offending byte, when known.
struct DecodeFailure {
  std::string message;
  std::optional<std::size_t> offset;
  JsonSyntaxException::Problem problem = JsonSyntaxException::Problem::syntax;
};

// The offset of the first bracket that opens a container deeper than `maxDepth` (strings skipped).
std::size_t offsetOfTooDeep(std::string_view utf8, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return utf8.size();
}

// Line (1 for the first) and column in characters (1 for the first) of the byte at `offset`.
std::pair<int, int> lineAndColumn(std::string_view utf8, std::size_t offset) {
  offset = std::min(offset, utf8.size());
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  // The offset may point into a character: the column is that character's.
  if (offset < utf8.size() && (static_cast<unsigned char>(utf8[offset]) & 0xC0) == 0x80 && column > 1) --column;
  return {line, column};
}

bool decodeInto(std::string_view utf8, int maxDepth, ordered_json& out, DecodeFailure& failure) {
  std::string& error = failure.message;
  // The library reads a NUL byte as the end of the input; in JSON text it is never valid.
  if (const void* nul = std::memchr(utf8.data(), 0, utf8.size()); nul != nullptr) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - utf8.data());
    error = "JSON text contains a NUL byte at offset " + std::to_string(at);
    failure.offset = at;
    return false;
  }
  BoundedBuilder builder(out, maxDepth);
  const char* begin = utf8.data();
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(begin, begin + utf8.size(), &builder, ordered_json::input_format_t::json,
                                 /*strict=*/true);
  } catch (const ordered_json::exception& e) {
    error = QString::fromUtf8(e.what()).toStdString();
    return false;
  }
  if (!ok) {
    error = builder.error().empty() ? std::string("Invalid JSON text") : builder.error();
    if (builder.nestedTooDeep()) {
      failure.problem = JsonSyntaxException::Problem::nestedTooDeep;
      failure.offset = offsetOfTooDeep(utf8, maxDepth);
    } else if (const std::optional<std::size_t> read = builder.errorPosition()) {
      failure.offset = *read > 0 ? *read - 1 : 0;
      // The parser counts the end of the input as one more byte read: it gave up there.
      if (*read > utf8.size()) failure.problem = JsonSyntaxException::Problem::cutShort;
    }
    // The library quotes the bytes it read last, which may end inside a character: the message
    // itself must be text that any JSON writer takes.
    error = QString::fromUtf8(error.data(), static_cast<qsizetype>(error.size())).toStdString();
    return false;
  }
  return true;
}

}  // namespace

std::optional<ordered_json> tryDecodeJson(std::string_view utf8, int maxDepth, std::string* error) {
  ordered_json value;
  DecodeFailure failure;
  if (!decodeInto(utf8, maxDepth, value, failure)) {
    if (error != nullptr) *error = std::move(failure.message);
    return std::nullopt;
  }
  return std::optional<ordered_json>(std::move(value));
}

std::optional<ordered_json> tryDecodeJsonObject(std::string_view utf8, int maxDepth) {
  // Nothing else can be an object; most texts that are no JSON end here.
  std::size_t first = 0;
  while (first < utf8.size() && (utf8[first] == ' ' || utf8[first] == '\t' || utf8[first] == '\n' ||
                                 utf8[first] == '\r')) {
    ++first;
  }
  // A byte order mark is skipped by the library; let it decide then.
  if (first < utf8.size() && utf8[first] != '{' && static_cast<unsigned char>(utf8[first]) != 0xEF) {
    return std::nullopt;
  }
  std::optional<ordered_json> value = tryDecodeJson(utf8, maxDepth);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

ordered_json decodeJson(std::string_view utf8, int maxDepth) {
  ordered_json value;
  DecodeFailure failure;
  if (!decodeInto(utf8, maxDepth, value, failure)) {
    const auto [line, column] = failure.offset ? lineAndColumn(utf8, *failure.offset) : std::pair<int, int>(0, 0);
    throw JsonSyntaxException(failure.message, line, column, failure.problem);
  }
  return value;
}

ordered_json decodeJson(const QByteArray& utf8, int maxDepth) {
  return decodeJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), maxDepth);
}

ordered_json decodeJson(const QString& text, int maxDepth) { return decodeJson(text.toUtf8(), maxDepth); }

}  // namespace platform
