#pragma once

// A map of text keys that remembers the order in which keys were first stored and drops its
// oldest key when it grows beyond a cap. Storing under a known key keeps the key's place.

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace core {

template <typename V>
class CappedOrderedMap {
 public:
  explicit CappedOrderedMap(std::size_t cap) : cap_(cap) {}
  CappedOrderedMap(const CappedOrderedMap&) = delete;
  CappedOrderedMap& operator=(const CappedOrderedMap&) = delete;

  const V* find(const std::string& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }

  // Stores `value` under `key`. Without trimming the map may exceed its cap until trim().
  void set(const std::string& key, V value) {
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
  }

  bool remove(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Removes the oldest keys beyond the cap; `dropped` is called with each removed key.
  template <typename F>
  void trim(F&& dropped) {
    while (order_.size() > cap_) {
      const std::string key = order_.front().first;
      index_.erase(key);
      order_.pop_front();
      dropped(key);
    }
  }
  void trim() {
    trim([](const std::string&) {});
  }

  std::size_t size() const { return order_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::list<std::pair<std::string, V>> order_;
  std::map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace core
