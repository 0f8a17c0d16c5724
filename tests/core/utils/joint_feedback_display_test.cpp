#include "core/utils/joint_feedback_display.h"

#include <gtest/gtest.h>

#include <optional>

using core::JointStates;
using core::MotorState;

namespace {

MotorState motor(double velocity, double torque, bool enable, double position = 0.0) {
  MotorState s;
  s.position = position;
  s.velocity = velocity;
  s.torque = torque;
  s.enable = enable;
  return s;
}

TEST(JointFeedbackDisplaySignatureTest, Table) {
  const JointStates two{{1, motor(0.04, -1.234, true)}, {2, motor(-0.26, 0.5, false)}};
  struct Case {
    const char* name;
    JointStates states;
    bool showAllAxes;
    std::optional<int> focus;
    const char* expected;
  } cases[] = {
      {"focused joint only", two, false, 1, "2:1:true;2:false;1:0.0:-1.23;"},
      {"all six with one-decimal torque", two, true, 1,
       "2:1:true;2:false;1:0.0:-1.2;2:-0.3:0.5;3:0.0:0.0;4:0.0:0.0;5:0.0:0.0;6:0.0:0.0;"},
      {"a focused joint without a state shows zeros", two, false, 4, "2:1:true;2:false;4:0.0:0.00;"},
      {"the tool focus displays no joint", two, false, 0, "2:1:true;2:false;"},
      {"no focus displays no joint", two, false, std::nullopt, "2:1:true;2:false;"},
      {"no states", {}, false, 1, "0:1:0.0:0.00;"},
      {"halves away from zero", {{3, motor(0.25, -0.125, true)}}, false, 3, "1:3:true;3:0.3:-0.13;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::jointFeedbackDisplaySignature(c.states, c.showAllAxes, c.focus).toStdString(), c.expected)
        << c.name;
  }
}

TEST(JointFeedbackDisplaySignatureTest, PositionsAndHiddenJointsLeaveItUnchanged) {
  const JointStates before{{1, motor(0.1, 1.0, true, 0.2)}, {2, motor(0.2, 2.0, true, 0.3)}};
  JointStates after = before;
  after[1].position = 1.4;   // positions are never shown as feedback
  after[2].velocity = 0.9;   // joint 2 is not displayed
  after[1].velocity = 0.12;  // rounds to the same text
  EXPECT_EQ(core::jointFeedbackDisplaySignature(before, false, 1), core::jointFeedbackDisplaySignature(after, false, 1));
  after[2].enable = false;  // the enable flags always count
  EXPECT_NE(core::jointFeedbackDisplaySignature(before, false, 1), core::jointFeedbackDisplaySignature(after, false, 1));
}

// The memo gives the signature the function gives for every input, and formats again exactly
// when something the signature is made of changed (a still arm's frames format nothing).
TEST(JointFeedbackSignatureMemoTest, FormatsAgainOnlyWhenWhatItIsMadeOfChanged) {
  const JointStates base{{1, motor(0.1, 1.0, true, 0.2)}, {2, motor(0.2, 2.0, true, 0.3)}};
  const auto with = [&](auto change) {
    JointStates s = base;
    change(s);
    return s;
  };
  struct Step {
    const char* name;
    JointStates states;
    bool formatsFocused;  // focus on joint 1
    bool formatsAll;      // all six displayed
  };
  const Step steps[] = {
      {"the first frame", base, true, true},
      {"the same frame again", base, false, false},
      {"a moved position", with([](JointStates& s) { s[1].position = 1.0; }), false, false},
      {"joint 2's velocity", with([](JointStates& s) { s[2].velocity = 0.9; }), false, true},
      {"back to the first", base, false, true},
      {"joint 1's velocity, the same text", with([](JointStates& s) { s[1].velocity = 0.12; }), true, true},
      {"joint 1's torque", with([](JointStates& s) { s[1].torque = -1.0; }), true, true},
      {"joint 2's enable", with([](JointStates& s) { s[2].enable = false; }), true, true},
      {"a third joint", with([](JointStates& s) { s[3] = motor(0.0, 0.0, true); }), true, true},
      {"a third joint again", with([](JointStates& s) { s[3] = motor(0.0, 0.0, true); }), false, false},
      {"its torque", with([](JointStates& s) { s[3] = motor(0.0, 0.5, true); }), false, true},
      {"joint 3 gone", base, true, true},
      {"another id in its place", with([](JointStates& s) { s[4] = motor(0.0, 0.5, true); }), true, true},
      {"joint 1's velocity -0.0", with([](JointStates& s) { s[1].velocity = -0.0; }), true, true},
      {"joint 1's velocity 0.0", with([](JointStates& s) { s[1].velocity = 0.0; }), true, true},
      {"no joints", {}, true, true},
      {"no joints again", {}, false, false},
  };
  for (const bool all : {false, true}) {
    core::JointFeedbackSignatureMemo memo(all, 1);
    for (const Step& step : steps) {
      const int before = memo.formats();
      const QString signature = memo.signature(step.states);
      EXPECT_EQ(signature, core::jointFeedbackDisplaySignature(step.states, all, 1)) << step.name << (all ? " (all)" : "");
      EXPECT_EQ(memo.formats() - before, (all ? step.formatsAll : step.formatsFocused) ? 1 : 0)
          << step.name << (all ? " (all)" : "");
    }
  }
}

}  // namespace
