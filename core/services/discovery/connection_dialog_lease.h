#pragma once

// Which connecting dialog is current: each dialog that opens takes a token, and only the
// holder of the current token closes it, so a late close of an earlier attempt never closes a
// newer dialog.

#include <optional>

namespace core {

class ConnectionDialogLease {
 public:
  // A new token, which becomes the current one.
  int acquire();
  // Whether `token` was the current one; it then no longer is.
  bool release(int token);
  // The dialog of `token` has closed by itself: it is no longer current (a newer one stays).
  void complete(int token);

  bool isActive() const { return activeToken_.has_value(); }
  std::optional<int> activeToken() const { return activeToken_; }

 private:
  int lastToken_ = 0;
  std::optional<int> activeToken_;
};

}  // namespace core
