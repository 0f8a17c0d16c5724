#pragma once

#include "platform/text/json.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

// The message of the exception of type E that `f` throws; a marker text when it throws another
// type or nothing, so that a comparison with the expected message fails visibly.
template <typename E>
std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other exception> ") + e.what();
  }
  return "<no exception>";
}

// Table inputs for readers: a base object with some keys replaced, or removed where the value
// is kRemove.
inline const platform::ordered_json kRemove(platform::ordered_json::value_t::discarded);

inline platform::ordered_json edited(platform::ordered_json base,
                                     std::initializer_list<std::pair<const char*, platform::ordered_json>> changes) {
  for (const auto& change : changes) {
    if (change.second.is_discarded()) {
      base.erase(change.first);
    } else {
      base[change.first] = change.second;
    }
  }
  return base;
}
