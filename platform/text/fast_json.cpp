/*
 * Parses JSON with simdjson and reads values straight from the resulting tape instead of building
 * a tree. Both entry points screen the text, then share one parse step that fills a document
 * owning its tape and strings. A value is only a document pointer, a tape position and a kind, so
 * the document must outlive the values and the string views taken from it. Lookups and iteration
 * step from value to value, jumping over nested containers, and conversion to the tree form
 * recurses through the same steps.
 */
#include "platform/text/fast_json.h"

#include "platform/text/json.h"

#include <simdjson.h>

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace platform {

// The parser's tape: one 64-bit word per value (a number takes a second word), its kind in the
// top byte; containers hold the index just past their end in the low 32 bits; strings hold an
// offset into the string buffer, where a 32-bit length precedes the bytes.
struct FastJsonDocument::Tape {
  simdjson::dom::document document;

  std::uint64_t word(std::size_t index) const { return document.tape[index]; }
  char type(std::size_t index) const { return static_cast<char>(word(index) >> 56); }
  // The low 56 bits below the kind byte. For a container they hold both the end index and, above
  // bit 32, the element count, which is why next() masks again.
  std::uint64_t payload(std::size_t index) const { return word(index) & 0x00FFFFFFFFFFFFFFULL; }
  // The index of the value after the one at `index`.
  std::size_t next(std::size_t index) const {
    // For {"a":1,"b":[2]} the object opens at 1, "a" is at 2, its number at 3 and 4, "b" at 5, the
    // list at 6 to 9 and the closing word at 10. So next(1) is 11, next(3) is 5 and next(6) is 10.
    switch (type(index)) {
      case '{':
      case '[':
        return static_cast<std::size_t>(payload(index) & 0xFFFFFFFFULL);
      case 'l':
      case 'u':
      case 'd':
        return index + 2;
      default:
        return index + 1;
    }
  }
  // The returned view points into the document's string buffer. The length is copied out with
  // memcpy because nothing aligns it there.
  std::string_view string(std::size_t index) const {
    const std::uint8_t* at = document.string_buf.get() + payload(index);
    std::uint32_t length = 0;
    std::memcpy(&length, at, sizeof length);
    return {reinterpret_cast<const char*>(at + sizeof length), length};
  }
};

namespace {

// One parser per thread, so its working buffers are reused between calls without locking. The
// depth starts at -1, which no caller passes, so the first call always allocates; later ones do so
// only when the limit changes, keeping the capacity already reached.
simdjson::dom::parser& threadParser(int maxDepth) {
  thread_local simdjson::dom::parser parser;
  thread_local int depth = -1;
  if (depth != maxDepth) {
    if (parser.allocate(parser.capacity() == 0 ? 4096 : parser.capacity(), static_cast<std::size_t>(maxDepth)) !=
        simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
    depth = maxDepth;
  }
  return parser;
}

}  // namespace

FastJsonDocument::FastJsonDocument(std::unique_ptr<Tape> tape) : tape_(std::move(tape)) {}
// Defined here, where Tape is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
FastJsonDocument::~FastJsonDocument() = default;

std::shared_ptr<const FastJsonDocument> FastJsonDocument::tryParse(std::string_view utf8, int maxDepth) {
  // The depth check also keeps a negative limit from turning into a huge std::size_t in
  // threadParser.
  if (maxDepth < 1 || utf8.empty()) return nullptr;
  // Left to the bounded decoder: a NUL byte (its own error), and escaped code points (whose
  // surrogate rules differ between the two parsers).
  if (std::memchr(utf8.data(), 0, utf8.size()) != nullptr) return nullptr;
  // A plain byte search, so an escaped backslash followed by a u is turned away too; that costs
  // the caller only the slower decoder.
  if (utf8.find("\\u") != std::string_view::npos) return nullptr;
  return parse(utf8, maxDepth);
}

std::shared_ptr<const FastJsonDocument> FastJsonDocument::parseWritten(std::string_view utf8) {
  // The writer escapes only control characters, which both parsers read alike.
  if (utf8.empty() || std::memchr(utf8.data(), 0, utf8.size()) != nullptr) return nullptr;
  return parse(utf8, kDefaultMaxDepth);
}

// Any parser error gives null, but a failed allocation in threadParser throws. Strings are copied
// into the document's buffer, so `utf8` may go away after the call.
std::shared_ptr<const FastJsonDocument> FastJsonDocument::parse(std::string_view utf8, int maxDepth) {
  auto tape = std::make_unique<Tape>();
  simdjson::dom::element root;
  if (threadParser(maxDepth).parse_into_document(tape->document, utf8.data(), utf8.size()).get(root) !=
      simdjson::SUCCESS) {
    return nullptr;
  }
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<const FastJsonDocument>(new FastJsonDocument(std::move(tape)));
}

FastJsonValue FastJsonDocument::valueAt(std::size_t index) const {
  using Kind = FastJsonValue::Kind;
  Kind kind = Kind::null;
  switch (tape_->type(index)) {
    case '{': kind = Kind::object; break;
    case '[': kind = Kind::array; break;
    case '"': kind = Kind::string; break;
    case 't':
    case 'f': kind = Kind::boolean; break;
    case 'd': kind = Kind::floating; break;
    case 'u': kind = Kind::unsignedInteger; break;
    // simdjson marks every integer that fits in int64 as 'l' and uses 'u' only above that, so the
    // sign comes from the number's second word: 7 becomes unsignedInteger, -7 integer.
    case 'l':
      // The bounded decoder keeps every integer that is not negative as unsigned.
      kind = static_cast<std::int64_t>(tape_->word(index + 1)) >= 0 ? Kind::unsignedInteger : Kind::integer;
      break;
    default: kind = Kind::null; break;
  }
  return FastJsonValue(this, index, kind);
}

FastJsonValue FastJsonDocument::root() const {
  // Word 0 is the root marker; the document's value follows it.
  return valueAt(1);
}

FastJsonValue FastJsonValue::text(std::string_view text) {
  FastJsonValue value;
  value.kind_ = Kind::string;
  value.external_ = text;
  return value;
}

bool FastJsonValue::boolean() const { return kind_ == Kind::boolean && doc_->tape_->type(index_) == 't'; }

// Anything but a number gives 0, and a floating value loses its fraction: 2.9 gives 2.
std::int64_t FastJsonValue::int64() const {
  if (!isNumber()) return 0;
  if (kind_ == Kind::floating) return static_cast<std::int64_t>(number());
  return static_cast<std::int64_t>(doc_->tape_->word(index_ + 1));
}

std::uint64_t FastJsonValue::uint64() const {
  if (!isNumber()) return 0;
  if (kind_ == Kind::floating) return static_cast<std::uint64_t>(number());
  return doc_->tape_->word(index_ + 1);
}

// Goes by the tape's kind rather than kind_, since a non-negative 'l' word is reported as
// unsigned. The null check covers absent values and those made by text(), which have no document.
double FastJsonValue::number() const {
  if (!doc_) return 0.0;
  const std::uint64_t bits = doc_->tape_->word(index_ + 1);
  switch (doc_->tape_->type(index_)) {
    case 'd': {
      double value = 0.0;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 'l': return static_cast<double>(static_cast<std::int64_t>(bits));
    case 'u': return static_cast<double>(bits);
    default: return 0.0;
  }
}

std::string_view FastJsonValue::string() const {
  if (kind_ != Kind::string) return {};
  return doc_ != nullptr ? doc_->tape_->string(index_) : external_;
}

// Scans to the end even after a match, because the last of repeated keys counts. Each call is
// linear in the number of members, though nested values are skipped in one step.
FastJsonValue FastJsonValue::find(std::string_view key) const {
  if (kind_ != Kind::object) return {};
  const auto& tape = *doc_->tape_;
  const std::size_t end = tape.next(index_) - 1;  // the closing word
  FastJsonValue found;
  for (std::size_t at = index_ + 1; at < end;) {
    const bool match = tape.string(at) == key;
    const std::size_t value = at + 1;
    if (match) found = doc_->valueAt(value);
    at = tape.next(value);
  }
  return found;
}

std::vector<std::pair<std::string_view, FastJsonValue>> FastJsonValue::members() const {
  std::vector<std::pair<std::string_view, FastJsonValue>> out;
  if (kind_ != Kind::object) return out;
  const auto& tape = *doc_->tape_;
  const std::size_t end = tape.next(index_) - 1;  // the closing word
  out.reserve(size());
  for (std::size_t at = index_ + 1; at < end;) {
    const std::size_t value = at + 1;
    out.emplace_back(tape.string(at), doc_->valueAt(value));
    at = tape.next(value);
  }
  return out;
}

std::size_t FastJsonValue::size() const {
  if (kind_ != Kind::object && kind_ != Kind::array) return 0;
  const auto& tape = *doc_->tape_;
  // The count field has 24 bits and sticks at 0xFFFFFF, so that value means "at least this many"
  // and the elements are counted by walking them.
  const std::size_t count = static_cast<std::size_t>((tape.payload(index_) >> 32) & 0xFFFFFF);
  if (count < 0xFFFFFF) return count;
  std::size_t counted = 0;
  const std::size_t end = tape.next(index_) - 1;
  for (std::size_t at = index_ + 1; at < end; ++counted) {
    // An object's step starts at the value after the key, so a key and its value count as one.
    at = kind_ == Kind::object ? tape.next(at + 1) : tape.next(at);
  }
  return counted;
}

FastJsonValue::ArrayIterator FastJsonValue::begin() const {
  // For anything but an array, begin() and end() both stand at 0 and compare equal, so a range-for
  // runs no turns and never touches the document, which may be null.
  if (kind_ != Kind::array) return ArrayIterator(doc_, 0);
  return ArrayIterator(doc_, index_ + 1);
}

FastJsonValue::ArrayIterator FastJsonValue::end() const {
  if (kind_ != Kind::array) return ArrayIterator(doc_, 0);
  // The closing word's index, which is where next() leads from the last element; an empty array
  // has it right after its opening word, equal to begin().
  return ArrayIterator(doc_, doc_->tape_->next(index_) - 1);
}

FastJsonValue FastJsonValue::ArrayIterator::operator*() const { return doc_->valueAt(index_); }

FastJsonValue::ArrayIterator& FastJsonValue::ArrayIterator::operator++() {
  index_ = doc_->tape_->next(index_);
  return *this;
}

// Recursion goes as deep as the value is nested, which the depth limit given to the parser bounds.
ordered_json FastJsonValue::toJson() const {
  switch (kind_) {
    case Kind::absent:
    case Kind::null: return nullptr;
    case Kind::boolean: return boolean();
    case Kind::integer: return int64();
    case Kind::unsignedInteger: return uint64();
    case Kind::floating: return number();
    case Kind::string: return std::string(string());
    case Kind::array: {
      ordered_json out = ordered_json::array();
      auto& elements = out.get_ref<ordered_json::array_t&>();
      elements.reserve(size());
      for (const FastJsonValue element : *this) elements.push_back(element.toJson());
      return out;
    }
    case Kind::object: break;
  }
  // As the bounded decoder builds an object: a repeated key keeps its first place and takes the
  // last value; large objects find repeats through an index.
  ordered_json out = ordered_json::object();
  // Appending to the underlying vector avoids the key search that ordered_json makes on each
  // insertion; the code below must therefore find repeats itself.
  ordered_json::object_t::Container& members = out.get_ref<ordered_json::object_t&>();
  const auto& tape = *doc_->tape_;
  const std::size_t end = tape.next(index_) - 1;
  std::unordered_map<std::string_view, std::size_t> index;
  const bool indexed = size() >= 32;
  for (std::size_t at = index_ + 1; at < end;) {
    const std::string_view key = tape.string(at);
    const std::size_t value = at + 1;
    std::size_t* existing = nullptr;
    std::size_t position = 0;
    if (indexed) {
      // members.size() is the place the new key is about to take. The index can hold views as keys
      // because the tape outlives it.
      const auto [it, inserted] = index.try_emplace(key, members.size());
      if (!inserted) {
        position = it->second;
        existing = &position;
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) {
          position = i;
          existing = &position;
          break;
        }
      }
    }
    if (existing != nullptr) {
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      members[*existing].second = doc_->valueAt(value).toJson();
    } else {
      members.emplace_back(std::string(key), doc_->valueAt(value).toJson());
    }
    at = tape.next(value);
  }
  return out;
}

std::optional<QString> stringOf(const FastJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  return fromUtf8Text(value.string());
}

std::optional<std::int64_t> int64Of(const FastJsonValue& value) {
  if (!value.isInteger()) return std::nullopt;
  // The largest accepted value is 9223372036854775807; one more would wrap to a negative number in
  // int64().
  if (value.isUnsigned() && value.uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value.int64();
}

bool textEquals(const FastJsonValue& value, const QString& expected) {
  if (!value.isString()) return false;
  const std::string_view text = value.string();
  // fromUtf8 drops a leading byte order mark, so text that starts with one can equal an `expected`
  // without it.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) == expected;
}

}  // namespace platform
