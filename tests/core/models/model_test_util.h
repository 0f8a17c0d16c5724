#pragma once

#include <functional>
#include <string>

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
