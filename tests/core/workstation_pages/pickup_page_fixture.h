#pragma once

// The print-bed pickup page as real widgets offscreen, in the container of the workstation jobs'
// live fixture (the simulated controller with its capture runtime in stepped time, one arm
// connected on demand) and against the workstation service peer on loopback, which plays the
// printer. Every wait steps the simulator and the application clock together.

#include "core/screens/print_bed_pickup/print_bed_pickup_screen.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "tests/core/workstation_jobs/workstation_jobs_fixture.h"
#include "tests/support/widget_keys.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QAbstractItemView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace pickup_page {

using namespace std::chrono_literals;
using grasp_service_sim::Json;
using grasp_service_sim::PathFault;
using testing_support::byKey;
using testing_support::click;

inline const QString kApi = QStringLiteral("/api/print-bed-pickup/");
inline const QString kPrinterId = QStringLiteral("x1c_station_01");
inline const QString kRecipeId = QStringLiteral("clip_single_pick");

inline grasp_service_sim::GraspServiceOptions loopbackService() {
  grasp_service_sim::GraspServiceOptions options;
  options.port = 0;
  return options;
}

class PickupPageTest : public ::testing::Test, public workstation_jobs_test::JobSim {
 public:
  void SetUp() override {
    vision().setStartupTime(0ms);
    QString error;
    ASSERT_TRUE(service.start(&error)) << error.toStdString();
    grasp_service_sim::installWorkstationPaths(service);
  }
  void TearDown() override {
    page.reset();
    settle();
  }

  // The arm connected into the page's container, with a gripper configured.
  void connectArm() {
    connect(0);
    useDeviceConfig(0, gripperConfig());
    ASSERT_TRUE(stepUntil([&] { return operational(0); }, 10s));
  }

  // The page, shown, its service address aimed at the peer.
  PrintBedPickupScreen* open(bool liveView = false, QSize size = QSize(1300, 1600)) {
    page = std::make_unique<PrintBedPickupScreen>(container, nullptr, liveView);
    page->state().setServiceUrlText(QStringLiteral("  ") + service.baseUrl() + QStringLiteral(" "));
    page->resize(size);
    page->show();
    settle();
    return page.get();
  }
  core::PrintBedPickupScreenState& state() { return page->state(); }

  QWidget* widget(const QString& key) { return byKey(page.get(), key); }
  bool enabled(const QString& key) {
    QWidget* w = widget(key);
    return w != nullptr && w->isEnabled();
  }
  bool shown(const QString& key) {
    QWidget* w = widget(key);
    return w != nullptr && w->isVisibleTo(page.get());
  }
  // The text a label, paragraph or chip shows.
  QString text(const QString& key) {
    QWidget* w = widget(key);
    if (w == nullptr) return QStringLiteral("<no ") + key + QStringLiteral(">");
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    return w->property("text").toString();
  }
  QStringList items(const QString& key) {
    QStringList out;
    auto* box = byKey<QComboBox>(page.get(), key);
    for (int i = 0; box != nullptr && i < box->count(); ++i) out << box->itemText(i);
    return out;
  }
  QString current(const QString& key) { return byKey<QComboBox>(page.get(), key)->currentText(); }
  // Chooses the item at `index` of a drop-down as the operator does.
  void choose(const QString& key, int index) {
    auto* box = byKey<QComboBox>(page.get(), key);
    ASSERT_NE(box, nullptr);
    box->setCurrentIndex(index);
    emit box->activated(index);
  }

  void press(const QString& key) { click(widget(key)); }
  // Presses `key` and steps until the action has ended.
  void step(const QString& key, std::chrono::milliseconds limit = 60s) {
    press(key);
    ASSERT_TRUE(stepUntil([&] { return !state().busy(); }, limit)) << key.toStdString();
  }

  // The requests the peer got under the pickup paths ("health", "check-ready", ...), in order.
  QStringList calls() const {
    QStringList out;
    for (const auto& request : service.requests()) {
      if (request.path.startsWith(kApi)) out << request.path.mid(kApi.size());
    }
    return out;
  }
  Json lastBody(const QString& name) const {
    for (auto it = service.requests().rbegin(); it != service.requests().rend(); ++it) {
      if (it->path == kApi + name) return Json::parse(it->body.constBegin(), it->body.constEnd());
    }
    return Json();
  }
  QByteArray lastQuery(const QString& name) const {
    for (auto it = service.requests().rbegin(); it != service.requests().rend(); ++it) {
      if (it->path == kApi + name) return it->query;
    }
    return "<none>";
  }
  // A reply member of `name` replaced by `value` until cleared.
  void setMember(const QString& name, const std::string& member, Json value) {
    PathFault fault;
    fault.kind = PathFault::Kind::setMember;
    fault.member = member;
    fault.value = std::move(value);
    service.addFault(kApi + name, fault);
  }

  grasp_service_sim::GraspServiceSim service{loopbackService()};
  std::unique_ptr<PrintBedPickupScreen> page;
};

}  // namespace pickup_page
