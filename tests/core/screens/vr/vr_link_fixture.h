#pragma once

// The VR page's link side against the VR headset peer over real sockets on 127.0.0.1: a page
// whose server binds a free loopback port, a recording network in place of the machine's (its
// interfaces are given, its beacon sends are recorded and can be made to fail), and the manual
// clock for the silence check, the joint ticks and the pauses between binds.

#include "core/providers/vr_providers.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "platform/async/clock.h"
#include "platform/async/shared_result.h"
#include "platform/providers/provider_core.h"
#include "platform/testing/test_support.h"
#include "tests/core/screens/screen_test_support.h"
#include "tools/vr_headset/vr_headset.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vr_test {

using testing_support::waitUntil;

// A beacon datagram as the recording network saw it.
struct SentDatagram {
  QByteArray payload;
  QHostAddress address;
  quint16 port = 0;
};

// The machine's network as a test gives it.
class RecordingNetwork final : public core::VrNetwork {
 public:
  std::vector<core::VrNetworkInterface> list;
  // While set, the listing waits for it.
  std::shared_ptr<platform::SharedResult<void>> listingGate;
  // Addresses whose sends fail with "Network is unreachable".
  QSet<QString> failing;
  std::vector<SentDatagram> sent;
  int binds = 0;
  bool broadcastEnabled = false;

  QCoro::Task<std::vector<core::VrNetworkInterface>> interfaces() const override {
    auto gate = listingGate;
    if (gate) co_await gate->wait();
    co_return list;
  }
  QCoro::Task<std::unique_ptr<core::VrDatagramSocket>> bindDiscoverySocket() const override {
    auto* self = const_cast<RecordingNetwork*>(this);
    ++self->binds;
    std::unique_ptr<core::VrDatagramSocket> socket = std::make_unique<Socket>(self);
    co_return socket;
  }

 private:
  class Socket final : public core::VrDatagramSocket {
   public:
    explicit Socket(RecordingNetwork* network) : network_(network) {}
    void setBroadcast(bool enabled) override { network_->broadcastEnabled = enabled; }
    void send(const QByteArray& payload, const QHostAddress& address, quint16 port) override {
      if (closed_) throw core::VrNetworkError(QStringLiteral("Socket is closed"));
      if (network_->failing.contains(address.toString())) throw core::VrNetworkError(QStringLiteral("Network is unreachable"));
      network_->sent.push_back(SentDatagram{payload, address, port});
    }
    void close() override { closed_ = true; }

   private:
    RecordingNetwork* network_;
    bool closed_ = false;
  };
};

inline core::VrNetworkInterface wifi(const char* address) {
  return core::VrNetworkInterface{QStringLiteral("wlp2s0"), {QHostAddress(QString::fromLatin1(address))}};
}

class VrLinkFixture : public ::testing::Test {
 protected:
  using Json = vr_headset::Json;

  VrLinkFixture() { network->list = {wifi("192.168.31.7")}; }
  ~VrLinkFixture() override {
    // A test's hooks capture its own locals, which are gone by now; closing a page stops VR and
    // would call them.
    for (const auto& page : pages) {
      page->state().releaseArms = nullptr;
      page->state().onHandData = nullptr;
    }
    pages.clear();
    QCoreApplication::processEvents();
  }

  core::VrLinkOptions options() const {
    core::VrLinkOptions out;
    out.port = 0;
    out.bindAddress = QHostAddress::LocalHost;
    out.network = network;
    return out;
  }
  // A new page (shown offscreen); the newest is `page()`.
  VRTeleoperationScreen* open(std::optional<core::VrLinkOptions> given = std::nullopt,
                              std::function<void(core::VRTeleoperationScreenState&)> prepare = {}) {
    auto page = std::make_unique<VRTeleoperationScreen>(container, given.value_or(options()));
    page->resize(800, 600);
    page->show();
    if (prepare) prepare(page->state());
    pages.push_back(std::move(page));
    return pages.back().get();
  }
  // Opens a page and waits for its server and beacon.
  VRTeleoperationScreen* openServing() {
    VRTeleoperationScreen* page = open();
    EXPECT_TRUE(waitUntil([&] { return page->state().hasServer() && network->binds > 0; }));
    return page;
  }
  core::VRTeleoperationScreenState& state() { return pages.back()->state(); }
  QUrl url(VRTeleoperationScreen* page = nullptr, const QString& path = QStringLiteral("/")) {
    VRTeleoperationScreen* p = page != nullptr ? page : pages.back().get();
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(p->state().port()).arg(path));
  }
  // A headset joined and greeted.
  std::unique_ptr<vr_headset::VrHeadset> join(VRTeleoperationScreen* page = nullptr) {
    auto headset = std::make_unique<vr_headset::VrHeadset>();
    headset->connectTo(url(page));
    EXPECT_TRUE(waitUntil([&] { return headset->welcome().has_value(); })) << "no welcome";
    return headset;
  }

  template <typename P>
  auto read(const P& provider) {
    return container.read(provider);
  }
  template <typename P, typename V>
  void write(const P& provider, V value) {
    container.notifier(provider).set(std::move(value));
  }
  std::vector<core::AppLogEntry> logged(const QString& message) {
    std::vector<core::AppLogEntry> out;
    for (const core::AppLogEntry& entry : read(core::appLogServiceProvider)->entries()) {
      if (entry.message == message) out.push_back(entry);
    }
    return out;
  }
  // Moves the manual clock and lets what its timers posted run.
  void advance(std::chrono::milliseconds step) {
    clock.advance(step);
    QCoreApplication::processEvents();
  }
  std::optional<QString> toast() {
    auto shown = screen_test::shownToast(pages.back().get());
    return shown ? std::optional<QString>(shown->message) : std::nullopt;
  }

  platform::ManualClock clock{1700000000000000, 5000000};
  platform::ScopedClockOverride useClock{clock};
  platform::ProviderContainer container;
  std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>();
  std::vector<std::unique_ptr<VRTeleoperationScreen>> pages;
};

}  // namespace vr_test
