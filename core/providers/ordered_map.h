#pragma once

// A small map that keeps the order in which keys were first inserted (replacing a key keeps its
// place). Provider values use it where the order of entries is observable ("the first slot whose
// connection has this serial"). Values are never changed in place: with()/without() return a
// new map, so that every write of a provider stores a new value.

#include <QHash>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace core {

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) set(e.first, e.second);
  }

  // A copy with `key` set to `value` (in place of an earlier entry of the key, else at the end).
  // Called on a temporary (a value just read), it moves the entries instead of copying them.
  OrderedMap with(const K& key, V value) const& {
    OrderedMap copy = *this;
    copy.set(key, std::move(value));
    return copy;
  }
  OrderedMap with(const K& key, V value) && {
    set(key, std::move(value));
    return std::move(*this);
  }
  // A copy with every entry of `entries` set in turn, as with() one after another would give,
  // in one pass (with() copies the whole map each time).
  template <typename Range>
  OrderedMap withEntries(const Range& entries) const {
    OrderedMap copy = *this;
    QHash<K, std::size_t> positions;
    for (std::size_t i = 0; i < copy.entries_.size(); ++i) positions.insert(copy.entries_[i].first, i);
    for (const auto& [key, value] : entries) {
      const auto found = positions.constFind(key);
      if (found != positions.constEnd()) {
        copy.entries_[*found].second = value;
      } else {
        positions.insert(key, copy.entries_.size());
        copy.entries_.emplace_back(key, value);
      }
    }
    return copy;
  }
  // A copy without `key` (moved from a temporary, as with()).
  OrderedMap without(const K& key) const& {
    OrderedMap copy = *this;
    copy.erase(key);
    return copy;
  }
  OrderedMap without(const K& key) && {
    erase(key);
    return std::move(*this);
  }

  const V* find(const K& key) const {
    for (const Entry& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  std::optional<V> value(const K& key) const {
    if (const V* v = find(key)) return *v;
    return std::nullopt;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Entries equal in the same order.
  bool operator==(const OrderedMap& other) const = default;

 private:
  void erase(const K& key) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  }
  void set(const K& key, V value) {
    for (Entry& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(key, std::move(value));
  }

  std::vector<Entry> entries_;
};

}  // namespace core
