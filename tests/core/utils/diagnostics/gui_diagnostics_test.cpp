#include "core/utils/diagnostics/gui_diagnostics.h"
#include "platform/testing/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using core::GuiDiagnostics;
using platform::ordered_json;

// A recorder that keeps events in memory; the real recorder writes them to its journal.
class MemoryRecorder final : public GuiDiagnostics {
 public:
  struct Event {
    QString kind;
    ordered_json data;
  };

  static std::shared_ptr<MemoryRecorder> start() {
    auto recorder = std::make_shared<MemoryRecorder>();
    setCurrent(recorder);
    return recorder;
  }

  void record(const QString& kind, ordered_json data) noexcept override {
    if (closed) return;
    events.push_back({kind, std::move(data)});
  }

  QCoro::Task<void> close() override {
    closed = true;
    clearCurrent(this);
    co_return;
  }

  std::vector<Event> events;
  bool closed = false;
};

class GuiDiagnosticsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto current = GuiDiagnostics::current()) testing_support::runTask(current->close());
  }
};

TEST_F(GuiDiagnosticsTest, WithoutRecorderNoDataIsBuilt) {
  ASSERT_EQ(GuiDiagnostics::current(), nullptr);
  int built = 0;
  GuiDiagnostics::recordCurrent(QStringLiteral("target_dispatch"), [&] {
    ++built;
    return ordered_json{{"seq", 1}};
  });
  GuiDiagnostics::recordCurrent(QStringLiteral("window_close"));
  EXPECT_EQ(built, 0);
}

TEST_F(GuiDiagnosticsTest, RecordsThroughTheCurrentRecorder) {
  const auto recorder = MemoryRecorder::start();
  EXPECT_EQ(GuiDiagnostics::current().get(), recorder.get());
  GuiDiagnostics::recordCurrent(QStringLiteral("target_dispatch"), [] { return ordered_json{{"seq", 7}}; });
  GuiDiagnostics::recordCurrent(QStringLiteral("window_close"));
  ASSERT_EQ(recorder->events.size(), 2u);
  EXPECT_EQ(recorder->events[0].kind, QStringLiteral("target_dispatch"));
  EXPECT_EQ(recorder->events[0].data, (ordered_json{{"seq", 7}}));
  EXPECT_TRUE(recorder->events[1].data.is_null());
}

TEST_F(GuiDiagnosticsTest, FailingDataBuilderNeverReachesTheSite) {
  const auto recorder = MemoryRecorder::start();
  EXPECT_NO_THROW(GuiDiagnostics::recordCurrent(QStringLiteral("shutdown"), []() -> ordered_json {
    throw std::runtime_error("broken");
  }));
  EXPECT_TRUE(recorder->events.empty());
}

TEST_F(GuiDiagnosticsTest, ClosedRecorderChangesNothing) {
  const auto recorder = MemoryRecorder::start();
  const std::shared_ptr<GuiDiagnostics> held = GuiDiagnostics::current();  // a site that read it earlier
  testing_support::runTask(recorder->close());
  EXPECT_EQ(GuiDiagnostics::current(), nullptr);
  EXPECT_NO_THROW(held->record(QStringLiteral("snackbar_closed"), ordered_json{{"id", 1}}));
  int built = 0;
  GuiDiagnostics::recordCurrent(QStringLiteral("snackbar_closed"), [&] {
    ++built;
    return ordered_json::object();
  });
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
