#pragma once

// Shared pieces of the connection page's tests: an in-memory mDNS browser, a factory that keeps
// what it made, and a way to let queued rebuilds run.

#include "platform/mdns/mdns_browser.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <vector>

namespace discovery_test {

// A browser that only counts: started, stopped, resolves asked for; events are added by the test.
class FakeBrowser final : public platform::MdnsBrowser {
 public:
  bool failStart = false;
  int starts = 0;
  std::vector<QString> resolves;

  QCoro::Task<void> initialize() override { co_return; }
  QCoro::Task<void> start() override {
    ++starts;
    if (failStart) throw platform::MdnsException("DNSServiceBrowse failed (dns_sd error -65537)");
    co_return;
  }
  QCoro::Task<void> resolve(platform::MdnsServiceRecord service) override {
    resolves.push_back(service.name);
    co_return;
  }
  QCoro::Task<void> stop() override {
    stopped_ = true;
    co_return;
  }
  bool isStopped() const override { return stopped_; }
  platform::BroadcastStream<platform::MdnsEvent>& events() override { return events_; }

 private:
  bool stopped_ = false;
  platform::BroadcastStream<platform::MdnsEvent> events_;
};

// Makes browsers through `make` and keeps every one it made, in order.
struct RecordingFactory {
  std::shared_ptr<std::vector<std::shared_ptr<platform::MdnsBrowser>>> made =
      std::make_shared<std::vector<std::shared_ptr<platform::MdnsBrowser>>>();
  platform::MdnsBrowserFactory wrap(platform::MdnsBrowserFactory make) const {
    return [made = made, make = std::move(make)](const QString& type) {
      auto browser = make(type);
      made->push_back(browser);
      return browser;
    };
  }
};

// Lets queued calls, rebuilds and deferred deletions run.
inline void settle(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace discovery_test
