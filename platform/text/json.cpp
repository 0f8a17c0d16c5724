/*
 * Reads typed members out of parsed JSON objects, compares JSON values and builds objects from
 * lists of members. The readers rest on findKey; the require and opt families go through present,
 * which folds a null into an absent key, while the cast family uses findKey directly and reports a
 * null as a type failure. Pointers and references handed back point into the caller's object, so
 * it must outlive them and keep its members in place.
 */
#include "platform/text/json.h"

#include "platform/text/format_errors.h"

#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

namespace {

[[noreturn]] void missing(std::string_view key) {
  throw MissingKeyException(std::string(key));
}

// A null pointer stands for an absent key and is named "Null", so an absent member and an explicit
// null give the same message.
[[noreturn]] void castFailure(const ordered_json* value, const char* wanted) {
  const char* got = value == nullptr ? "Null" : kindName(*value);
  throw TypeError(std::string("type '") + got + "' is not a subtype of type '" + wanted + "' in type cast");
}

// Merges the two ways a member can have no value, absent or null, into nullptr, so callers test
// once before looking at the kind.
const ordered_json* present(const ordered_json& object, std::string_view key) {
  const ordered_json* value = findKey(object, key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

}  // namespace

const ordered_json* findKey(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Searches the ordered map member by member, so the cost grows with the size of the object.
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

bool isInteger(const ordered_json& value) { return value.is_number_integer(); }
bool isNumber(const ordered_json& value) { return value.is_number(); }

std::int64_t toInt64(const ordered_json& value) {
  // The unsigned test has to come first: is_number_integer() is also true for unsigned values, and
  // reading one above INT64_MAX as int64 would wrap. 9223372036854775808 throws here instead of
  // turning negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw TypeError("integer out of range: " + std::to_string(u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  castFailure(&value, "int");
}

const ordered_json& requireKey(const ordered_json& object, std::string_view key) {
  const ordered_json* value = present(object, key);
  if (value == nullptr) missing(key);
  return *value;
}

QString requireString(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  // A wrong kind is reported as a missing key, the same as in the other require readers, so
  // callers handle one kind of failure.
  if (!value.is_string()) missing(key);
  return fromJsonString(value);
}

QString requireNonEmptyString(const ordered_json& object, std::string_view key, bool trim) {
  const QString text = requireString(object, key);
  const QString trimmed = text.trimmed();
  // Blank text is refused whatever `trim` says; the flag only picks which form is returned. With
  // it off, " a " passes and keeps its blanks.
  if (trimmed.isEmpty()) missing(key);
  return trim ? trimmed : text;
}

std::int64_t requireInt(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  if (!value.is_number_integer()) missing(key);
  // Tested before toInt64, which would throw a TypeError for such a value; here a number too large
  // must also end as a missing key.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    missing(key);
  }
  return toInt64(value);
}

double requireNumber(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  if (!value.is_number()) missing(key);
  // Integers are accepted too and converted; beyond 2^53 the double may be a rounded value.
  return value.get<double>();
}

bool requireBool(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  if (!value.is_boolean()) missing(key);
  return value.get<bool>();
}

const ordered_json& requireObject(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  if (!value.is_object()) missing(key);
  return value;
}

const ordered_json& requireArray(const ordered_json& object, std::string_view key) {
  const ordered_json& value = requireKey(object, key);
  if (!value.is_array()) missing(key);
  return value;
}

QString castString(const ordered_json& object, std::string_view key) {
  const ordered_json* value = findKey(object, key);
  if (value == nullptr || !value->is_string()) castFailure(value, "String");
  return fromJsonString(*value);
}

std::int64_t castInt(const ordered_json& object, std::string_view key) {
  const ordered_json* value = findKey(object, key);
  if (value == nullptr || !value->is_number_integer()) castFailure(value, "int");
  // The kind is settled by now, but toInt64 can still throw a TypeError for an unsigned value
  // above INT64_MAX.
  return toInt64(*value);
}

double castNumber(const ordered_json& object, std::string_view key) {
  const ordered_json* value = findKey(object, key);
  if (value == nullptr || !value->is_number()) castFailure(value, "num");
  return value->get<double>();
}

bool castBool(const ordered_json& object, std::string_view key) {
  const ordered_json* value = findKey(object, key);
  if (value == nullptr || !value->is_boolean()) castFailure(value, "bool");
  return value->get<bool>();
}

std::optional<QString> optString(const ordered_json& object, std::string_view key) {
  const ordered_json* value = present(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return fromJsonString(*value);
}

std::optional<std::int64_t> optInt(const ordered_json& object, std::string_view key) {
  const ordered_json* value = present(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Keeps the promise never to throw: an integer too large for int64 gives no value instead of
  // reaching the throw in toInt64.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return toInt64(*value);
}

std::optional<double> optNumber(const ordered_json& object, std::string_view key) {
  const ordered_json* value = present(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> optBool(const ordered_json& object, std::string_view key) {
  const ordered_json* value = present(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const char* kindName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return "Null";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "double";
    case ordered_json::value_t::string: return "String";
    case ordered_json::value_t::array: return "List";
    case ordered_json::value_t::object: return "Map";
    // Reached by the library's remaining kinds, binary and discarded.
    default: return "Object";
  }
}

// Recurses once per nesting level, so the depth of the values bounds the stack it needs.
bool jsonEquals(const ordered_json& a, const ordered_json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      // Both integers: compare exactly, across signed and unsigned.
      if (a.is_number_unsigned() != b.is_number_unsigned()) {
        // Tell the signed operand from the unsigned one, whichever side each is on. The sign test
        // must precede the cast: -1 cast to unsigned is 18446744073709551615 and would equal that
        // number.
        const ordered_json& s = a.is_number_unsigned() ? b : a;
        const ordered_json& u = a.is_number_unsigned() ? a : b;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
      }
      return a == b;
    }
    // At least one side is a float, so both are compared as doubles: 1 equals 1.0, a NaN equals
    // nothing, and an integer beyond 2^53 is rounded first.
    return a.get<double>() == b.get<double>();
  }
  // Numbers are done by now, so differing types can no longer mean equal values.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!jsonEquals(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Looked up by name, so member order does not matter. With equal sizes and distinct names,
      // finding each name of `a` in `b` is enough; no pass in the other direction is needed.
      auto other = b.find(it.key());
      if (other == b.end() || !jsonEquals(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

ordered_json jsonObjectOf(std::vector<std::pair<std::string, ordered_json>> members) {
  // Where each member goes, found through a hash index over the names as given.
  std::vector<std::size_t> places(members.size());
  std::size_t distinct = 0;
  {
    // The keys are views into the names in `members`, so this index lives in its own block and is
    // gone before the second loop moves those names away.
    std::unordered_map<std::string_view, std::size_t> firstPlace;
    firstPlace.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      // A new name takes the next free place and a repeated one keeps its first: names a, b, a
      // give places 0, 1, 0 and two distinct members.
      const auto [it, added] = firstPlace.try_emplace(members[i].first, distinct);
      if (added) ++distinct;
      places[i] = it->second;
    }
  }
  ordered_json object = ordered_json::object();
  // The map's own vector: its insertion would search again.
  auto& list = static_cast<ordered_json::object_t::Container&>(object.get_ref<ordered_json::object_t&>());
  // The exact final size, so the list never grows, which would copy the members already in it.
  list.reserve(distinct);
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Places are numbered in order of first appearance, so a place equal to the current size marks
    // a new name. For a, b, a the third member has place 0 while the size is 2, so its value
    // replaces the first one's.
    if (places[i] == list.size()) {
      list.emplace_back(std::move(members[i].first), std::move(members[i].second));
    } else {
      list[places[i]].second = std::move(members[i].second);
    }
  }
  return object;
}

ordered_json jsonObjectWithRoom(std::size_t members) {
  ordered_json object = ordered_json::object();
  object.get_ref<ordered_json::object_t&>().reserve(members);
  return object;
}

ordered_json toJsonString(const QString& text) { return ordered_json(text.toStdString()); }

// get_ref throws the library's own type error for another kind, which is why the readers above
// test is_string() first.
QString fromJsonString(const ordered_json& value) { return fromUtf8Text(value.get_ref<const std::string&>()); }

QString fromUtf8Text(std::string_view utf8) {
  QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  // QString::fromUtf8 drops one leading byte order mark; in a text value it is a character.
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") text.prepend(QChar(0xFEFF));
  return text;
}

}  // namespace platform
