/*
 * Hands out increasing tokens and remembers the newest as current, so releasing or completing an
 * older token changes nothing.
 */
#include "core/services/discovery/connection_dialog_lease.h"

namespace core {

int ConnectionDialogLease::acquire() {
  ++lastToken_;
  activeToken_ = lastToken_;
  return lastToken_;
}

bool ConnectionDialogLease::release(int token) {
  if (activeToken_ != token) return false;
  activeToken_.reset();
  return true;
}

void ConnectionDialogLease::complete(int token) {
  if (activeToken_ == token) activeToken_.reset();
}

}  // namespace core
