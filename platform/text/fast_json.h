#pragma once

// A read-only JSON document decoded by a fast validating parser, for the hot paths that read a
// few members of large, frequent messages without building a document tree.
//
// `FastJsonDocument::tryParse` only answers when its answer is exactly the one the bounded
// decoder (`platform::tryDecodeJson`) gives: it refuses (returns null) every input the bounded
// decoder would refuse, and also inputs it cannot vouch for (escaped code points, integers past
// 64 bits, any error of its own); callers then take the bounded decoder. `FastJsonValue::toJson`
// converts a value to the tree the bounded decoder would have built (the last of duplicate keys
// wins in the first one's place; a non-negative integer is unsigned).

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class FastJsonDocument;

class FastJsonValue {
 public:
  enum class Kind { absent, null, boolean, integer, unsignedInteger, floating, string, array, object };

  FastJsonValue() = default;
  // A string value that lives outside any document; `text` must outlive the value.
  static FastJsonValue text(std::string_view text);

  Kind kind() const { return kind_; }
  bool exists() const { return kind_ != Kind::absent; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isString() const { return kind_ == Kind::string; }
  bool isObject() const { return kind_ == Kind::object; }
  bool isArray() const { return kind_ == Kind::array; }
  // An integer of either sign (as `isInteger` of the tree form).
  bool isInteger() const { return kind_ == Kind::integer || kind_ == Kind::unsignedInteger; }
  bool isUnsigned() const { return kind_ == Kind::unsignedInteger; }
  bool isNumber() const { return isInteger() || kind_ == Kind::floating; }

  bool boolean() const;
  std::int64_t int64() const;    // an integer; an unsigned one past int64 wraps as in the tree form
  std::uint64_t uint64() const;  // an unsigned integer
  double number() const;         // any number as a double
  std::string_view string() const;

  // The last member named `key` of an object; absent for none or for anything but an object.
  FastJsonValue find(std::string_view key) const;
  // Every member of an object in order, a repeated name as often as it stands (find() gives its
  // last); none for anything but an object. For a reader that looks up many names of one object.
  std::vector<std::pair<std::string_view, FastJsonValue>> members() const;
  // The elements of an array, the members' values of an object.
  std::size_t size() const;

  // Iteration over an array's elements.
  class ArrayIterator;
  ArrayIterator begin() const;
  ArrayIterator end() const;

  // The tree form of this value (null for an absent value).
  ordered_json toJson() const;

 private:
  friend class FastJsonDocument;
  friend class ArrayIterator;
  FastJsonValue(const FastJsonDocument* doc, std::size_t index, Kind kind) : doc_(doc), index_(index), kind_(kind) {}

  const FastJsonDocument* doc_ = nullptr;
  std::size_t index_ = 0;  // position of the value on the parser's tape
  Kind kind_ = Kind::absent;
  std::string_view external_;  // the text of a string outside any document
};

class FastJsonValue::ArrayIterator {
 public:
  FastJsonValue operator*() const;
  ArrayIterator& operator++();
  bool operator==(const ArrayIterator& other) const { return index_ == other.index_; }
  bool operator!=(const ArrayIterator& other) const { return index_ != other.index_; }

 private:
  friend class FastJsonValue;
  ArrayIterator(const FastJsonDocument* doc, std::size_t index) : doc_(doc), index_(index) {}
  const FastJsonDocument* doc_ = nullptr;
  std::size_t index_ = 0;
};

class FastJsonDocument {
 public:
  ~FastJsonDocument();
  FastJsonDocument(const FastJsonDocument&) = delete;
  FastJsonDocument& operator=(const FastJsonDocument&) = delete;

  // The document of `utf8`, or null where the bounded decoder with `maxDepth` levels must decide.
  static std::shared_ptr<const FastJsonDocument> tryParse(std::string_view utf8, int maxDepth = kDefaultMaxDepth);
  // The document of text this program wrote from a decoded tree (escapes included), or null.
  static std::shared_ptr<const FastJsonDocument> parseWritten(std::string_view utf8);
  static constexpr int kDefaultMaxDepth = 128;

  FastJsonValue root() const;

 private:
  friend class FastJsonValue;
  friend class FastJsonValue::ArrayIterator;
  struct Tape;
  explicit FastJsonDocument(std::unique_ptr<Tape> tape);
  static std::shared_ptr<const FastJsonDocument> parse(std::string_view utf8, int maxDepth);
  FastJsonValue valueAt(std::size_t index) const;
  std::unique_ptr<Tape> tape_;
};

// Readers of single values, as the tree's optString / optInt read a member: the text of a string
// (a leading byte order mark kept), an integer within 64 signed bits.
std::optional<QString> stringOf(const FastJsonValue& value);
std::optional<std::int64_t> int64Of(const FastJsonValue& value);
// Whether `value` is a string equal to `expected` read as UTF-8 the way QString::fromStdString does.
bool textEquals(const FastJsonValue& value, const QString& expected);

}  // namespace platform
