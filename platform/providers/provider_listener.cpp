#include "platform/providers/provider_listener.h"

namespace platform {

ProviderListener::ProviderListener(QObject* owner) : QObject(owner) {}

ProviderListener::~ProviderListener() { clear(); }

void ProviderListener::clear() {
  // Cancelled one by one; a callback that runs meanwhile may not add to the list we are clearing.
  auto subscriptions = std::move(subscriptions_);
  subscriptions_.clear();
  subscriptions.clear();
}

void ProviderListener::retire(QObject* owner) {
  if (owner == nullptr) return;
  if (auto* self = qobject_cast<ProviderListener*>(owner)) self->clear();
  for (ProviderListener* listener : owner->findChildren<ProviderListener*>()) listener->clear();
  owner->deleteLater();
}

}  // namespace platform
