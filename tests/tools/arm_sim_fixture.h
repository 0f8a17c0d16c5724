#pragma once

// The fixture of the simulated controller's tests: a simulator in stepped time on free loopback
// ports, a bare control client, and helpers that select an arm, open its bridge and session,
// send protocol-v3 requests and step time until the frames sent meanwhile have arrived.

#include "tests/tools/sim_client.h"
#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace sim_test {

using namespace std::chrono_literals;

inline bool isOperationId(const Json& id) {
  static const std::regex hex32("^[0-9a-f]{32}$");
  return id.is_object() && id.value("runtime_id", Json()).is_string() &&
         std::regex_match(id["runtime_id"].get<std::string>(), hex32) && id.value("sequence", Json()).is_string() &&
         !id["sequence"].get<std::string>().empty();
}

class ArmSimTest : public ::testing::Test {
 protected:
  virtual arm_sim::SimOptions makeOptions() {
    arm_sim::SimOptions options;
    options.controlPort = 0;
    options.bridgeBasePort = 0;
    options.steppedTime = true;
    options.stateRateHz = 50.0;
    return options;
  }

  void SetUp() override {
    sim = std::make_unique<arm_sim::ArmSimulator>(makeOptions());
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    ASSERT_TRUE(control.open(sim->controlPort()));
  }

  std::string serial(int arm = 0) { return sim->arm(arm).serial(); }

  // Selects the arm on the control port and returns the announced bridge port.
  int select(int arm = 0) {
    const Json ack = control.request({{"type", "select_sn"}, {"sn", serial(arm)}, {"arm_id", sim->arm(arm).spec().armId}},
                                     "select_ack");
    return ack.is_object() ? ack.value("bridge_port", 0) : 0;
  }

  // Opens the bridge link of an arm: serial first, then the hello.
  Json connectBridge(SimClient& bridge, int arm = 0) {
    const int port = select(arm);
    EXPECT_EQ(port, sim->bridgePort(arm));
    EXPECT_TRUE(bridge.open(static_cast<quint16>(port)));
    bridge.sendText(QString::fromStdString(serial(arm)));
    return bridge.waitForType("session_hello");
  }

  void openSession(SimClient& bridge, const Json& hello, int arm = 0) {
    const Json reply = bridge.requestById({{"protocol_version", 3},
                                           {"type", "session_open"},
                                           {"serial", serial(arm)},
                                           {"resource", hello["resource"]},
                                           {"owner", "tessel_gui:test:1"},
                                           {"runtime_id", hello["runtime_id"]},
                                           {"request_id", nextId()}});
    ASSERT_EQ(reply.value("result", ""), "accepted") << reply.dump();
    ASSERT_EQ(reply.value("fence_confirmed", false), true);
    sessionId = reply["session_id"].get<std::string>();
    secret = reply["resume_secret"].get<std::string>();
    runtimeId = hello["runtime_id"].get<std::string>();
    resource = hello["resource"].get<std::string>();
  }

  std::string nextId() { return arm_sim::randomHex(16); }

  // The inner state frame of the newest "state_frame" wrapper.
  Json latestFrame(SimClient& bridge) {
    for (auto it = bridge.messages().rbegin(); it != bridge.messages().rend(); ++it) {
      if (it->is_object() && it->value("type", Json()) == Json("state_frame")) return Json::parse((*it)["frame"].get<std::string>());
    }
    return Json();
  }

  // The inner state frames that arrived from message index `from` on.
  static std::vector<Json> framesSince(SimClient& bridge, std::size_t from) {
    std::vector<Json> out;
    for (std::size_t i = from; i < bridge.messages().size(); ++i) {
      const Json& m = bridge.messages()[i];
      if (m.is_object() && m.value("type", Json()) == Json("state_frame")) out.push_back(Json::parse(m["frame"].get<std::string>()));
    }
    return out;
  }

  // Advances simulated time and waits until the frames sent meanwhile have arrived; returns them
  // all. The wait is for the last frame sent (a socket delivers in order), not for a count: a
  // count reached early would let the rest arrive in the next step's window.
  std::vector<Json> stepFrames(SimClient& bridge, std::chrono::milliseconds duration, int arm = 0) {
    const std::size_t from = bridge.count();
    sim->advance(duration);
    waitForLastFrame(bridge, from, arm);
    return framesSince(bridge, from);
  }

  // Advances simulated time and waits until the frames sent meanwhile have arrived.
  Json step(SimClient& bridge, std::chrono::milliseconds duration, int arm = 0) {
    const std::size_t from = bridge.count();
    sim->advance(duration);
    const Json last = waitForLastFrame(bridge, from, arm);
    return last.is_null() ? Json() : Json::parse(last["frame"].get<std::string>());
  }

  // The wrapper of the arm's latest state frame (by its sequence number) once it has arrived from
  // message index `from` on; null when it does not arrive in time. Each message is looked at once.
  Json waitForLastFrame(SimClient& bridge, std::size_t from, int arm = 0) {
    const std::int64_t seq = sim->arm(arm).stateSeq();
    std::size_t next = from;
    Json found;
    testing_support::waitUntil([&] {
      for (; next < bridge.messages().size(); ++next) {
        const Json& m = bridge.messages()[next];
        if (!m.is_object() || m.value("type", Json()) != Json("state_frame")) continue;
        if (Json::parse(m["frame"].get<std::string>()).value("state_seq", std::int64_t(0)) == seq) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json command(SimClient& bridge, const std::string& method, const Json& params, bool anchored = true,
               std::int64_t lifetimeNs = 0) {
    Json request{{"protocol_version", 3}, {"type", "api_request"}, {"kind", "api_request"}, {"runtime_id", runtimeId},
                 {"session_id", sessionId},  {"resume_secret", secret},  {"resource", resource},
                 {"serial", serial()},       {"owner", "tessel_gui:test:1"}, {"request_id", nextId()},
                 {"request_seq", ++requestSeq}};
    if (anchored) {
      const Json frame = latestFrame(bridge);
      request["anchor_id"] = frame.is_object() ? frame["anchor_id"] : Json(sim->arm(0).currentAnchor().id);
      request["valid_for_ns"] = lifetimeNs > 0 ? lifetimeNs : sim->arm(0).settings().discreteTargetTtlNs;
    }
    request["method"] = method;
    request["params"] = params;
    return bridge.requestById(request);
  }

  Json query(SimClient& bridge, const std::string& method, const Json& params) {
    return bridge.requestById({{"protocol_version", 3}, {"type", "api_request"}, {"kind", "api_request"},
                               {"runtime_id", runtimeId}, {"request_id", nextId()}, {"request_seq", ++querySeq},
                               {"method", method},        {"params", params}});
  }

  Json snapshot(SimClient& bridge, const Json& operationId) {
    return query(bridge, "get_operation", {{"operation_id", operationId}}).value("snapshot", Json());
  }

  // Steps time until the operation is terminal and the arm stands still; returns its snapshot.
  Json runToEnd(SimClient& bridge, const Json& operationId, std::chrono::milliseconds limit = 10s) {
    Json snap;
    for (auto t = 0ms; t < limit; t += 100ms) {
      step(bridge, 100ms);
      snap = snapshot(bridge, operationId);
      if (arm_sim::isTerminalState(snap.value("state", "")) &&
          snap["execution"].value("stop_state", "") == "CONFIRMED") {
        break;
      }
    }
    return snap;
  }

  static Json jointMove(const std::vector<double>& q, double speed = 1.0) {
    return {{"target", {{"type", "JOINT"}, {"q_rad", q}}}, {"requirements", {{"path", "JOINT"}, {"mode", 1}, {"speed_scale", speed}}}};
  }

  std::unique_ptr<arm_sim::ArmSimulator> sim;
  SimClient control;
  std::string sessionId, secret, runtimeId, resource;
  std::int64_t requestSeq = 0;
  std::int64_t querySeq = 0;
};

}  // namespace sim_test
