/*
 * Feeds hand-built transport events to the command and fault log observers and compares what
 * reaches a recording sink with the expected lines. Small builders wrap a payload in the event
 * envelope, and the table tests play each row's events, in order, into a fresh observer, so state
 * carries over only within a row. The record tests hand over frames as transport records and use
 * hasJson() to see whether an observer had to build the JSON form. The last test goes through the
 * shared transport stream, where delivery has to be waited for and the observers must be disposed
 * before silence can be checked.
 */
#include "core/services/app/app_command_log_observer.h"
#include "core/services/app/app_fault_log_observer.h"

#include "core/communication/robot_transport_diagnostics.h"
#include "platform/async/next_turn.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using platform::ordered_json;

// The details test repeats this address inside its expected lines, and the per-endpoint test uses
// the same literal for its first link, so a change here has to be made there too.
const char* kEndpoint = "ws://127.0.0.1:8889";

// The envelope's sequence is 1 in each event built here, so repeated events differ only by
// direction and payload. The sequence that counts in the native-event rows is the one inside the
// payload's event.
ordered_json logEvent(const char* direction, const ordered_json& payload) {
  // The JSON library reads a braced list as an object only when each entry is a pair that starts
  // with a string; an entry of another shape would turn the whole value into an array.
  return ordered_json{{"sequence", 1}, {"direction", direction}, {"endpoint", kEndpoint}, {"payload", payload}};
}
// Malformed text makes parse throw, so a typo in a row shows up as a failed test and not as an
// event that is silently ignored.
ordered_json sent(const char* payload) { return logEvent("sent", ordered_json::parse(payload)); }

// Every sink call as "level message", or with details "level message | k=v k=v".
struct Recorder {
  QStringList lines;
  // Read at each sink call, not when the sink is made, so it may also be set after the observer
  // was built.
  bool withDetails = false;
  // The returned function keeps a pointer to this recorder. The recorder must therefore outlive
  // the observer and stay where it is: declare it before the observer, and don't copy or move it
  // once its sink was handed out.
  AppLogSink sink() {
    return [this](AppLogLevel level, const QString& message, const AppLogDetails& details) {
      QString line = wireCode(level) + QLatin1Char(' ') + message;
      if (withDetails) {
        QStringList pairs;
        // Pairs are written in the order in which they arrive, so the expected strings fix the
        // order of the detail fields as well as their values.
        for (const auto& [key, value] : details) pairs << key + QLatin1Char('=') + platform::textForm(value);
        line += QStringLiteral(" | ") + pairs.join(QLatin1Char(' '));
      }
      lines << line;
    };
  }
};

// Comparing one joined text checks number, order and content of the lines at once. A list with a
// single empty line would look the same as an empty list.
QString joined(const QStringList& lines) { return lines.join(QLatin1Char('\n')); }

// ---- command observer ----

const char* kMove = R"({"kind":"api_request","request_id":"r1","method":"move_once","runtime_id":"rt","session_id":"s1"})";
// The sequence is the text "7", and the quotes matter: one row sends the number 7 instead and
// expects no operation to be tracked.
const char* kOp7 = R"({"runtime_id":"rt","sequence":"7"})";

// Builds the controller's answer to request r1 of session s1, with the given fields laid over it.
// It can change the session id but not leave it out, so rows that need a reply without one build
// the event through logEvent.
ordered_json admission(const char* fields) {
  ordered_json reply = ordered_json::parse(R"({"kind":"admission_result","request_id":"r1","runtime_id":"rt","session_id":"s1"})");
  // update replaces whole top-level values and keeps a null as null, unlike merge_patch in the
  // fault builders, which goes into nested objects and deletes on null.
  reply.update(ordered_json::parse(fields));
  return logEvent("received", reply);
}
// Builds an operation event that carries no request id or method. The observer can tie it to a
// request only through the operation id that an earlier admission brought. The state need not be a
// final one: a row passes RUNNING to show that it logs nothing.
ordered_json terminal(const char* state, const char* extra = "{}") {
  ordered_json payload = {{"kind", "operation_event"}, {"runtime_id", "rt"}, {"state", state},
                          {"operation_id", ordered_json::parse(kOp7)}};
  payload.update(ordered_json::parse(extra));
  return logEvent("received", payload);
}

// Covers the path from request to admission to the end of the operation. A request must be seen as
// sent before its answer counts; an admission with an operation id then opens the wait for the
// operation's final state.
TEST(AppCommandLogObserverTest, Table) {
  // Expected again in the line for the operation's end, although that event names neither method
  // nor request, so the observer has to keep this summary from the request onwards.
  const QString moveSummary = QStringLiteral("method=move_once request_id=r1 runtime_id=rt session_id=s1");
  // Expected as compact JSON text with quotes, unlike the {key: value} form that objects take in
  // the fault details.
  const QString op7 = QStringLiteral(R"(operation_id={"runtime_id":"rt","sequence":"7"})");
  // Two rows show when a record is used up. A refused request ignores the FAILED event that
  // follows, even though its reply named operation 7. In the progress row RUNNING logs nothing,
  // the first FAILED logs the end with its reason, and the second FAILED finds no open operation.
  struct Case {
    const char* name;
    // Order matters within a row. In the last one the request first arrives as "received", which
    // registers nothing, so the admission after it has no match; the request is then really sent,
    // but replies marked "sent" or "other" leave it unanswered.
    std::vector<ordered_json> events;
    // Results are expected in upper case even where the reply says "accepted" or "rejected". In
    // the end-effector row a missing enable is expected as true, and target_vel is left out
    // because "fast" is not a number.
    QStringList logged;
  } cases[] = {
      {"accepted, then its operation ends",
       {sent(kMove), admission(R"({"disposition":"accepted","operation_id":{"runtime_id":"rt","sequence":"7"}})"),
        terminal("SUCCEEDED")},
       {"info 控制器已准入指令 | " + moveSummary + " phase=admission result=ACCEPTED " + op7,
        "info 控制器报告操作结束 | " + moveSummary + " phase=terminal " + op7 + " result=SUCCEEDED"}},
      {"a reply with only \"result\"; a refused request has no operation",
       {sent(kMove), admission(R"({"kind":"api_result","result":"rejected","reason":"busy","operation_id":{"runtime_id":"rt","sequence":"7"}})"),
        terminal("FAILED")},
       {"warning 控制器拒绝指令 | " + moveSummary + " phase=admission result=REJECTED reason=busy " + op7}},
      {"untracked methods and requests without a text session are never recorded",
       {sent(R"({"kind":"api_request","request_id":"r1","method":"get_status","runtime_id":"rt","session_id":"s1"})"),
        sent(R"({"kind":"api_request","request_id":"r2","method":"disable","runtime_id":"rt"})"),
        sent(R"({"kind":"api_request","request_id":"r3","method":"disable","runtime_id":"rt","session_id":5})"),
        admission(R"({"disposition":"ACCEPTED"})"), admission(R"({"request_id":"r2","disposition":"ACCEPTED"})"),
        admission(R"({"request_id":"r3","disposition":"ACCEPTED","session_id":5})")},
       {}},
      {"another runtime or session is ignored and the request stays pending",
       {sent(kMove), admission(R"({"runtime_id":"rt2","disposition":"ACCEPTED"})"),
        admission(R"({"session_id":"s2","disposition":"ACCEPTED"})"), admission(R"({"disposition":"FAILED"})")},
       {"warning 控制器拒绝指令 | " + moveSummary + " phase=admission result=FAILED"}},
      {"the controller's request_result is an admission; the answers to a stream's target updates are not",
       {sent(kMove), logEvent("received", ordered_json::parse(R"({"kind":"request_result","request_id":"r1","runtime_id":"rt","result":"accepted"})")),
        sent(R"({"kind":"api_request","request_id":"r2","method":"stream_update","runtime_id":"rt","session_id":"s1"})"),
        logEvent("received", ordered_json::parse(R"({"type":"stream_update_result","request_id":"r2","runtime_id":"rt","result":"accepted"})")),
        sent(R"({"kind":"api_request","request_id":"r4","method":"stream_update","runtime_id":"rt","session_id":"s1"})"),
        logEvent("received", ordered_json::parse(R"({"type":"stream_update_result","request_id":"r4","runtime_id":"rt","result":"rejected"})")),
        sent(R"({"kind":"api_request","request_id":"r3","method":"disable","runtime_id":"rt","session_id":"s1"})"),
        logEvent("received", ordered_json::parse(R"({"kind":"status_result","request_id":"r3","runtime_id":"rt","result":"accepted"})"))},
       {"info 控制器已准入指令 | " + moveSummary + " phase=admission result=ACCEPTED"}},
      {"a reply without a session id belongs to the runtime's request",
       {sent(kMove), logEvent("received", ordered_json::parse(R"({"type":"api_result","request_id":"r1","runtime_id":"rt","disposition":"FAILED"})"))},
       {"warning 控制器拒绝指令 | " + moveSummary + " phase=admission result=FAILED"}},
      {"a disposition of none of the three keeps the request pending",
       {sent(kMove), admission(R"({"disposition":"QUEUED"})"), admission(R"({"disposition":"REJECTED"})"),
        admission(R"({"disposition":"REJECTED"})")},
       {"warning 控制器拒绝指令 | " + moveSummary + " phase=admission result=REJECTED"}},
      {"progress states are not the end",
       {sent(kMove), admission(R"({"disposition":"ACCEPTED","operation_id":{"runtime_id":"rt","sequence":"7"}})"),
        terminal("RUNNING"), terminal("FAILED", R"({"reason":"trajectory_infeasible"})"), terminal("FAILED")},
       {"info 控制器已准入指令 | " + moveSummary + " phase=admission result=ACCEPTED " + op7,
        "error 控制器报告操作结束 | " + moveSummary + " phase=terminal " + op7 + " result=FAILED reason=trajectory_infeasible"}},
      {"an admitted cancel leaves the cancelled operation's record",
       {sent(kMove), admission(R"({"disposition":"ACCEPTED","operation_id":{"runtime_id":"rt","sequence":"7"}})"),
        sent(R"({"kind":"api_request","request_id":"r2","method":"cancel_operation","runtime_id":"rt","session_id":"s1"})"),
        admission(R"({"request_id":"r2","disposition":"ACCEPTED","operation_id":{"runtime_id":"rt","sequence":"7"}})"),
        terminal("CANCELED")},
       {"info 控制器已准入指令 | " + moveSummary + " phase=admission result=ACCEPTED " + op7,
        "info 控制器已准入指令 | method=cancel_operation request_id=r2 runtime_id=rt session_id=s1 phase=admission result=ACCEPTED " + op7,
        "info 控制器报告操作结束 | " + moveSummary + " phase=terminal " + op7 + " result=CANCELED"}},
      {"a numeric sequence or another runtime gives no operation key",
       {sent(kMove), admission(R"({"disposition":"ACCEPTED","operation_id":{"runtime_id":"rt","sequence":7}})"),
        logEvent("received", ordered_json::parse(R"({"kind":"operation_event","runtime_id":"rt","state":"SUCCEEDED","operation_id":{"runtime_id":"rt","sequence":7}})")),
        sent(R"({"kind":"api_request","request_id":"r2","method":"enable_hold","runtime_id":"rt","session_id":"s1"})"),
        admission(R"({"request_id":"r2","disposition":"ACCEPTED","operation_id":{"runtime_id":"old","sequence":"7"}})"),
        terminal("SUCCEEDED")},
       {"info 控制器已准入指令 | " + moveSummary + " phase=admission result=ACCEPTED",
        "info 控制器已准入指令 | method=enable_hold request_id=r2 runtime_id=rt session_id=s1 phase=admission result=ACCEPTED"}},
      {"end-effector requests carry their settings",
       {sent(R"({"kind":"api_request","request_id":"r1","method":"set_gripper","runtime_id":"rt","session_id":"s1"})"),
        admission(R"({"disposition":"ACCEPTED"})"),
        sent(R"({"kind":"api_request","request_id":"r2","method":"set_screwdriver","runtime_id":"rt","session_id":"s1",
                 "params":{"enable":false,"set_zero":true,"target_pos":0.5,"target_vel":"fast","target_tau":-1}})"),
        admission(R"({"request_id":"r2","disposition":"ACCEPTED"})")},
       {"info 控制器已准入指令 | method=set_gripper request_id=r1 runtime_id=rt session_id=s1 end_effector_enable=true "
        "phase=admission result=ACCEPTED",
        "info 控制器已准入指令 | method=set_screwdriver request_id=r2 runtime_id=rt session_id=s1 end_effector_enable=false "
        "set_zero=true target_pos=0.5 target_tau=-1 phase=admission result=ACCEPTED"}},
      {"replies sent by us and requests received are not answers",
       {logEvent("received", ordered_json::parse(kMove)), admission(R"({"disposition":"ACCEPTED"})"), sent(kMove),
        logEvent("sent", admission(R"({"disposition":"ACCEPTED"})")["payload"]),
        logEvent("other", admission(R"({"disposition":"ACCEPTED"})")["payload"])},
       {}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.withDetails = true;
    AppCommandLogObserver observer(recorder.sink());
    // The lines are compared right after this loop with no turn of the event loop in between, so
    // handleEvent has to log before it returns.
    for (const ordered_json& e : c.events) observer.handleEvent(e);
    EXPECT_EQ(joined(recorder.lines), joined(c.logged)) << c.name;
  }
}

// Sends one request more than the 512 that are kept: r1 is dropped when r513 comes in, while r2
// can still be answered.
TEST(AppCommandLogObserverTest, TheOldestOf513UnansweredRequestsIsForgotten) {
  Recorder recorder;
  AppCommandLogObserver observer(recorder.sink());
  for (int i = 1; i <= 513; ++i) {
    ordered_json request = ordered_json::parse(kMove);
    // Numbering starts at r1 because admission() answers r1 unless told otherwise, so the first
    // reply below is the one for the dropped request.
    request["request_id"] = "r" + std::to_string(i);
    observer.handleEvent(logEvent("sent", request));
  }
  EXPECT_EQ(observer.pendingCount(), 512u);
  observer.handleEvent(admission(R"({"disposition":"ACCEPTED"})"));
  EXPECT_TRUE(recorder.lines.isEmpty());
  observer.handleEvent(admission(R"({"request_id":"r2","disposition":"ACCEPTED"})"));
  EXPECT_EQ(recorder.lines, QStringList{"info 控制器已准入指令"});
  // Only the matched reply for r2 took a request out, 512 - 1 = 511; the reply for the forgotten
  // r1 changed nothing.
  EXPECT_EQ(observer.pendingCount(), 511u);
}

// ---- fault observer ----

// A state frame of session (SN1, rt1, e1) with the given flags (none = absent) merged with `extra`.
ordered_json stateFrame(std::optional<int> fault, std::optional<int> driverFault, std::optional<int> driverActive,
                   const char* extra = "{}") {
  ordered_json f = ordered_json::parse(R"({"type":"full_arm_state","serial_number":"SN1","runtime_id":"rt1",
      "state_epoch":"e1","operational_detail":{"feedback_fresh":true},"execution":{"stop_state":"CONFIRMED"}})");
  // An absent flag is not the same as a flag of 0: a fault counts as cleared only when all three
  // flags are known to be zero, so the builder must be able to leave one out.
  if (fault) f["operational_detail"]["fault_flags"] = *fault;
  if (driverFault) f["operational_detail"]["driver_fault_flags"] = *driverFault;
  if (driverActive) f["operational_detail"]["driver_active_fault_flags"] = *driverActive;
  // Merged last, so extra wins over the flags set above. Nested objects are merged field by field,
  // arrays are replaced whole, and a null deletes the field:
  // {"execution":{"stop_state":"UNKNOWN"}} changes just the stop state.
  f.merge_patch(ordered_json::parse(extra));
  return logEvent("received", f);
}
// All three flags are present and zero, which is what a frame needs to end an open fault.
ordered_json clean(const char* extra = "{}") { return stateFrame(0, 0, 0, extra); }
// The 4 is in the controller's own flags only, and it reappears in brackets in the expected
// message.
ordered_json faulted4(const char* extra = "{}") { return stateFrame(4, 0, 0, extra); }
// The frame travels as a string inside the JSON, so it has to be parsed a second time. Taking
// plain text also lets a row pass a frame that is cut off.
ordered_json wrapped(const std::string& frameText) {
  return logEvent("received", ordered_json{{"type", "state_frame"}, {"frame", frameText}});
}
// Builds a diagnostic event for SN1 without a runtime id, which is why the details test expects
// observed_runtime_id=null. Fields reach only the inner event, and a null removes one:
// {"code":null} gives an event without a code, which is expected to log nothing.
ordered_json native(const char* fields) {
  ordered_json e = ordered_json::parse(R"({"layer":"com_layer","severity":"error","code":"COM_IPC_FAILURE",
                                           "can_id":3,"timestamp_us":100,"sequence":1,"arg0":5})");
  e.merge_patch(ordered_json::parse(fields));
  return logEvent("received", ordered_json{{"type", "diagnostic_event"}, {"serial_number", "SN1"}, {"event", e}});
}

// Checks when a fault is logged: once when it appears, again when its session or signature
// changes, and once when it clears. Repeated frames stay silent.
TEST(AppFaultLogObserverTest, Table) {
  const QString fault4 = QStringLiteral("error 反馈无效（4）；设备尚未提供具体原因");
  const QString cleared = QStringLiteral("info 观察到控制器故障位清零");
  const QString ipc = QStringLiteral("通信层共享内存异常：读取命令加锁、发布反馈解锁");
  // The parentheses ask for 100 copies; with braces the vector would hold two elements, the number
  // 100 and one frame.
  std::vector<ordered_json> hundredSame(100, faulted4());
  std::vector<ordered_json> lifecycle{clean(), faulted4()};
  lifecycle.insert(lifecycle.end(), hundredSame.begin(), hundredSame.end());
  // The frame with the unknown stop state still has flag 4, so it logs the same message a second
  // time. The first clean frame then logs the clearing, and the second finds nothing open, which
  // makes three lines for the whole sequence.
  for (const auto& e : {faulted4(R"({"execution":{"stop_state":"UNKNOWN"}})"), clean(), clean()}) lifecycle.push_back(e);
  struct Case {
    const char* name;
    // In the joints row the second frame differs from the first only in the seventh joint and is
    // silent, while the third makes joint 1 invalid and logs again. In the session row the last
    // frame is clean but belongs to the new epoch e3, which had no fault to clear.
    std::vector<ordered_json> events;
    // The native row sends eight events and expects five lines. The repeat of sequence 1, the
    // sequence given as text and the event without a code log nothing. The unknown severity
    // "fatal" comes out as info, and the last event logs despite sequence 1 because its severity
    // and CAN id differ from the first.
    QStringList logged;
  } cases[] = {
      {"clean, fault, 100 identical, a changed stop state, cleared, clean", lifecycle, {fault4, fault4, cleared}},
      {"a frame without all flags never clears",
       {faulted4(), stateFrame(0, std::nullopt, std::nullopt), stateFrame(0, 0, std::nullopt), clean()},
       {fault4, cleared}},
      {"driver flags alone make a fault; the driver section stands in for missing details",
       {stateFrame(0, 2, 0), stateFrame(0, std::nullopt, std::nullopt, R"({"driver":{"fault_flags":0,"active_fault_flags":0}})")},
       {QStringLiteral("error 未识别故障位 2（2）；设备尚未提供具体原因"), cleared}},
      {"a reason and first-fault details make the message",
       {stateFrame(4, 32, 0, R"({"state_reason":"driver_fault","fault_diagnostic":{"driver_fault_flags":32}})")},
       {QStringLiteral("error 驱动报告异常：电机硬件故障（32）")}},
      {"a wrapped frame as JSON text counts like the bare frame; broken text is ignored",
       {wrapped(faulted4()["payload"].dump()), faulted4(), wrapped("{\"type\":\"full_arm_state\","), wrapped(clean()["payload"].dump())},
       {fault4, cleared}},
      {"joints beyond the sixth are not looked at",
       {faulted4(R"({"joints":[{"can_id":1,"valid":true},2,{"can_id":3,"valid":true},{"can_id":4,"valid":true},
                     {"can_id":5,"valid":true},{"can_id":6,"valid":true},{"can_id":7,"valid":false}]})"),
        faulted4(R"({"joints":[{"can_id":1,"valid":true},2,{"can_id":3,"valid":true},{"can_id":4,"valid":true},
                     {"can_id":5,"valid":true},{"can_id":6,"valid":true},{"can_id":7,"valid":true}]})"),
        faulted4(R"({"joints":[{"can_id":1,"valid":false}]})")},
       {fault4, fault4}},
      {"a new runtime or epoch is a new session",
       {faulted4(), faulted4(R"({"runtime_id":"rt2"})"), faulted4(R"({"state_epoch":"e2"})"), clean(R"({"state_epoch":"e3"})")},
       {fault4, fault4, fault4}},
      {"other frames and directions are ignored",
       {logEvent("sent", faulted4()["payload"]), logEvent("received", ordered_json::parse(R"({"type":"pong"})")),
        logEvent("received", ordered_json::parse(R"({"type":"state_frame","frame":{"type":"full_arm_state"}})")),
        logEvent("received", ordered_json::parse(R"([1,2])"))},
       {}},
      {"a native event is logged once per sequence",
       {native("{}"), native("{}"), native(R"({"sequence":2})"), native(R"({"sequence":"3"})"), native(R"({"code":null})"),
        native(R"({"severity":"fatal","sequence":4})"), native(R"({"severity":"critical","code":"X","sequence":5})"),
        native(R"({"severity":"warning","can_id":4})")},
       {"error " + ipc, "error " + ipc, "info " + ipc, QStringLiteral("critical com_layer · X · CAN 3"), "warning " + ipc}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    AppFaultLogObserver observer(recorder.sink());
    for (const ordered_json& e : c.events) observer.handleEvent(e);
    EXPECT_EQ(joined(recorder.lines), joined(c.logged)) << c.name;
  }
}

// Fixes which fields go into the details and in what form, for one faulted frame and one native
// event.
TEST(AppFaultLogObserverTest, DetailsOfAFaultAndOfANativeEvent) {
  Recorder recorder;
  recorder.withDetails = true;
  AppFaultLogObserver observer(recorder.sink());
  // The input holds more than may come out: position and model are dropped, the ninth controller
  // diagnostic is cut off, and reference_guard_fault is skipped because it is text and not an
  // object. The eef feedback is folded into end_effector under feedback_ names.
  observer.handleEvent(stateFrame(4, 0, 2, R"({"state_reason":"feedback_stale","feedback_age_ns":1500,
      "joints":[{"can_id":1,"name":"j1","valid":true,"enabled":true,"mode":1,"status":0,"sequence":9,"position":0.5}],
      "end_effector":{"type":"gripper","can_id":7,"valid":true,"enable":false,"mode":0,"sequence":3,"model":"x"},
      "eef":{"feedback":{"valid":true,"enabled":false,"sequence":4}},
      "mode_handoff_fault":{"stage":"confirm"},"reference_guard_fault":"not an object",
      "controller_diagnostics":[1,2,3,4,5,6,7,8,9],"fault_diagnostic":{"reason":"feedback_stale"}})"));
  observer.handleEvent(native(R"({"arg1":0})"));
  // Has to be an ASSERT, since the lines below index both entries and would read past the end if
  // one were missing.
  ASSERT_EQ(recorder.lines.size(), 2);
  EXPECT_EQ(recorder.lines[0],
            QStringLiteral("error 电机反馈不可用或已超时 | endpoint=ws://127.0.0.1:8889 serial=SN1 "
                           "runtime_id=rt1 state_epoch=e1 state_reason=feedback_stale fault_flags=4 driver_fault_flags=0 "
                           "driver_active_fault_flags=2 feedback_fresh=true feedback_age_ns=1500 stop_state=CONFIRMED "
                           "joints=[{can_id: 1, name: j1, valid: true, enabled: true, mode: 1, status: 0, sequence: 9}] "
                           "end_effector={type: gripper, can_id: 7, valid: true, enable: false, mode: 0, sequence: 3, "
                           "feedback_valid: true, feedback_enabled: false, feedback_sequence: 4} "
                           "mode_handoff_fault={stage: confirm} controller_diagnostics=[1, 2, 3, 4, 5, 6, 7, 8] "
                           "fault_diagnostic={reason: feedback_stale}"));
  // The runtime stays null although a frame of the same serial number just named rt1. The arg1 of
  // 0 is still listed, since zero is a value and not a missing field.
  EXPECT_EQ(recorder.lines[1],
            QStringLiteral("error 通信层共享内存异常：读取命令加锁、发布反馈解锁 | endpoint=ws://127.0.0.1:8889 serial=SN1 "
                           "observed_runtime_id=null controller_diagnostic={layer: com_layer, severity: error, "
                           "code: COM_IPC_FAILURE, can_id: 3, timestamp_us: 100, sequence: 1, arg0: 5, arg1: 0}"));
}

// The faulted session and 128 others make 129, one more than are kept, so the first one drops out
// together with its open fault.
TEST(AppFaultLogObserverTest, ASessionPushedOutBy128OthersIsForgotten) {
  for (const bool nextIsFault : {true, false}) {
    Recorder recorder;
    AppFaultLogObserver observer(recorder.sink());
    observer.handleEvent(faulted4());
    for (int i = 0; i < 128; ++i) {
      // Clean frames are enough to push it out, because a session takes up a place even when it
      // has no fault. They log nothing themselves, so the line count before the final frame is
      // still 1.
      observer.handleEvent(clean(("{\"runtime_id\":\"other" + std::to_string(i) + "\"}").c_str()));
    }
    EXPECT_EQ(observer.keyCount(), 128u);
    observer.handleEvent(nextIsFault ? faulted4() : clean());
    // Logged again as a new fault; a clean frame is not a clearing of a forgotten fault.
    EXPECT_EQ(recorder.lines.size(), nextIsFault ? 2 : 1);
  }
}

// ---- records: frames passed by without their JSON form ----

// A received frame as the link records it: its text, the state stream's decode of it.
RobotTransportEventPtr recordedFrame(const std::string& text, const char* endpoint = kEndpoint) {
  const QString frameText = QString::fromStdString(text);
  // Text and decoded frame come from the same string and cannot disagree. The three leading
  // numbers are equal in each record built here, so frames are told apart only by endpoint and
  // content.
  return std::make_shared<const RobotTransportEvent>(1, 0, 0, QStringLiteral("received"), QString::fromLatin1(endpoint),
                                                     frameText, RobotStateFrame::decode(frameText));
}
// The link's text of a wrapped state frame: `logEvent` (an event of stateFrame()) with `extra` merged in.
std::string wire(const ordered_json& logEvent, const char* extra = "{}") {
  // In this function logEvent is the parameter, which hides the builder of the same name.
  ordered_json f = logEvent["payload"];
  f.merge_patch(ordered_json::parse(extra));
  return ordered_json{{"type", "state_frame"}, {"frame", f.dump()}}.dump();
}

// Every frame handed to one observer as a record and to another as its JSON form: both must log
// the same entries, with the same details. The records whose JSON form was made are counted.
struct Twins {
  // The recorders stand before the observers because members are initialised in this order and the
  // sinks point at the recorders. For the same reason a Twins object must not be copied or moved.
  Recorder byRecord{{}, /*withDetails=*/true};
  Recorder byJson{{}, /*withDetails=*/true};
  AppFaultLogObserver recordObserver{byRecord.sink()};
  AppFaultLogObserver jsonObserver{byJson.sink()};
  int decoded = 0;

  // Needs a new record on each call: one whose JSON form already exists would be counted as
  // decoded whatever the observer did.
  void feed(const RobotTransportEventPtr& r) {
    recordObserver.handleRecord(*r);
    // Must come between the two handlers. Asking for json() on the next line builds the form, so a
    // later check would count every frame.
    if (r->hasJson()) ++decoded;
    jsonObserver.handleEvent(r->json());
  }
};

// Guards the shortcut that skips repeated frames: it must save the decoding without hiding a
// change in anything that makes up a fault's session or signature.
TEST(AppFaultLogObserverTest, RecordsOfFramesFiledAsBeforePassUndecodedAndEveryFaultFieldStillCounts) {
  // Gives a value to the joints, end effector and diagnostics that the rows alter, so that each
  // row is a change from something known and not a first appearance.
  const std::string steady = wire(faulted4(R"({"joints":[{"can_id":1,"valid":true},{"can_id":2,"valid":true}],
      "end_effector":{"type":"gripper","can_id":7},"controller_diagnostics":[{"severity":"error","layer":"a",
      "timestamp_us":1,"sequence":1}],"fault_diagnostic":{"runtime_id":"rt1","captured_monotonic_ns":5}})"));
  // Each row changes one thing the fault's session or signature is made of, for one frame.
  const char* changes[] = {
      R"({"serial_number":"SN2"})",
      R"({"serial_number":null,"serial":"SN9"})",
      R"({"runtime_id":"rt2"})",
      R"({"state_epoch":"e2"})",
      R"({"state_reason":"driver_fault"})",
      R"({"operational_detail":{"fault_flags":8}})",
      R"({"operational_detail":{"driver_fault_flags":2}})",
      R"({"operational_detail":{"driver_active_fault_flags":2}})",
      R"({"operational_detail":{"driver_fault_flags":null},"driver":{"fault_flags":1}})",
      R"({"operational_detail":{"driver_active_fault_flags":null},"driver":{"active_fault_flags":1}})",
      R"({"operational_detail":{"feedback_fresh":false}})",
      R"({"execution":{"stop_state":"UNKNOWN"}})",
      R"({"joints":[{"can_id":1,"valid":false},{"can_id":2,"valid":true}]})",
      R"({"joints":[{"can_id":1,"valid":true},{"can_id":3,"valid":"no"}]})",
      R"({"end_effector":{"type":"screwdriver"}})",
      R"({"end_effector":{"can_id":8}})",
      R"({"fault_diagnostic":{"runtime_id":"rt0"}})",
      R"({"fault_diagnostic":{"captured_monotonic_ns":6}})",
      R"({"controller_diagnostics":[{"severity":"error","layer":"a","timestamp_us":1,"sequence":1},
                                    {"severity":"critical","layer":"c","timestamp_us":3,"sequence":3}]})",
      R"({"controller_diagnostics":[{"severity":"error","layer":"b","timestamp_us":1,"sequence":1}]})",
      R"({"controller_diagnostics":[{"severity":"error","layer":"a","timestamp_us":2,"sequence":1}]})",
      R"({"controller_diagnostics":[{"severity":"error","layer":"a","timestamp_us":1,"sequence":2.0}]})",
      R"({"controller_diagnostics":[{"severity":"warning","layer":"a","timestamp_us":1,"sequence":1}]})",
  };
  // Each change starts with new observers; otherwise sessions and signatures filed by an earlier
  // row could hide or cause a line here.
  for (const char* change : changes) {
    Twins twins;
    for (int i = 0; i < 3; ++i) twins.feed(recordedFrame(steady));
    // Two parses are needed: the outer one gives the wrapper, whose frame is text, and the inner
    // one gives the frame itself.
    ordered_json changed = ordered_json::parse(ordered_json::parse(steady)["frame"].get<std::string>());
    // A null in a change deletes the field, which is how two rows take a driver flag out of the
    // details so that the driver section stands in for it. Arrays are replaced whole, so the joint
    // and diagnostic rows spell out the full list.
    changed.merge_patch(ordered_json::parse(change));
    const std::string changedText = ordered_json{{"type", "state_frame"}, {"frame", changed.dump()}}.dump();
    twins.feed(recordedFrame(changedText));
    // Equal to the frames before the change but not to the last one, so it has to be decoded
    // again; the identical frame after it can be skipped. Of the six frames, numbers 1, 4 and 5
    // are decoded.
    twins.feed(recordedFrame(steady));
    twins.feed(recordedFrame(steady));
    EXPECT_EQ(joined(twins.byRecord.lines), joined(twins.byJson.lines)) << change;
    // The steady fault, then the change (and the way back, unless the change was another session).
    EXPECT_GE(twins.byJson.lines.size(), 2) << change;
    // The first frame, the changed one and the one after it; the repeats of each were passed by.
    EXPECT_EQ(twins.decoded, 3) << change;
  }
}

// Equal text alone does not allow a frame to be skipped: it must come from the same endpoint, and
// the session must still be in the state that the earlier frame left behind.
TEST(AppFaultLogObserverTest, RecordsAreComparedPerEndpointAndWithWhatTheSessionHasFiled) {
  const std::string fault = wire(faulted4());
  const std::string clear = wire(clean());
  Twins twins;
  // Two links take turns with the same frames: each link's first frame is looked at.
  for (int i = 0; i < 3; ++i) {
    // Six records with the same text give two decodes, one for each link. A memory shared by both
    // links would have given one.
    twins.feed(recordedFrame(fault, "ws://127.0.0.1:8889"));
    twins.feed(recordedFrame(fault, "ws://127.0.0.1:8895"));
  }
  EXPECT_EQ(twins.decoded, 2);
  // The session's signature changes through another path (an event in JSON form of the same
  // endpoint): the same frame as before is then a change again and is logged.
  twins.recordObserver.handleEvent(recordedFrame(clear, "ws://127.0.0.1:8889")->json());
  // Both observers get the clearing, so their logs stay comparable. It bypasses feed, so the
  // decoded count does not move.
  twins.jsonObserver.handleEvent(recordedFrame(clear, "ws://127.0.0.1:8889")->json());
  // The text is the same as in this link's last record, yet the fault was cleared in between.
  // Skipping it would lose a new fault.
  twins.feed(recordedFrame(fault, "ws://127.0.0.1:8889"));
  EXPECT_EQ(joined(twins.byRecord.lines), joined(twins.byJson.lines));
  // One fault for each link, the clearing on the first link, and the fault that came back there.
  EXPECT_EQ(twins.byRecord.lines.size(), 4);
  // A frame that is not a full arm state, or one without all flags, is never passed by unread.
  const int before = twins.decoded;
  for (int i = 0; i < 3; ++i) {
    twins.feed(recordedFrame(wire(stateFrame(0, 0, std::nullopt))));
    twins.feed(recordedFrame(R"({"type":"reply","ok":true})"));
  }
  // Three rounds of two frames, with nothing skipped. The frame that lacks a flag cannot end a
  // fault, and the reply holds no arm state to compare.
  EXPECT_EQ(twins.decoded - before, 6);
  EXPECT_EQ(joined(twins.byRecord.lines), joined(twins.byJson.lines));
  // Sent frames are not looked at.
  const auto sentRecord = std::make_shared<const RobotTransportEvent>(1, 0, 0, QStringLiteral("sent"), QStringLiteral("SN1"),
                                                                      QString::fromStdString(fault), nullptr);
  // The text is a real fault frame, so only the direction can be the reason for leaving it
  // undecoded.
  twins.recordObserver.handleRecord(*sentRecord);
  EXPECT_FALSE(sentRecord->hasJson());
}

// The command observer may skip a state frame's text only if the wrapper cannot name a kind,
// because an admission is recognised by its kind even when the type says state_frame.
TEST(AppCommandLogObserverTest, StateFrameRecordsPassUndecodedUnlessTheirWrapperMayNameAKind) {
  struct Case {
    const char* name;
    std::string text;
    // Whether the observer is expected to have built the JSON form. In the row with the escaped
    // key a plain text search for "kind" finds nothing, yet the parsed key is the same, so the
    // escape must lead to decoding as well.
    bool decoded;
    QStringList logged;
  } cases[] = {
      {"a state frame", wire(clean()), false, {}},
      {"a state frame whose wrapper names an admission",
       R"({"type":"state_frame","kind":"admission_result","request_id":"r1","runtime_id":"rt","disposition":"ACCEPTED","frame":"{\"seq\":1}"})",
       true, {"info 控制器已准入指令"}},
      {"the same with the key escaped",
       R"({"type":"state_frame","\u006bind":"admission_result","request_id":"r1","runtime_id":"rt","disposition":"ACCEPTED","frame":"{\"seq\":1}"})",
       true, {"info 控制器已准入指令"}},
      {"an admission", R"({"kind":"admission_result","request_id":"r1","runtime_id":"rt","disposition":"ACCEPTED"})", true,
       {"info 控制器已准入指令"}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    AppCommandLogObserver observer(recorder.sink());
    // The request has to be pending first; without it the admissions would log nothing and the
    // rows could not be told apart by their lines.
    observer.handleEvent(sent(kMove));
    const RobotTransportEventPtr r = recordedFrame(c.text);
    observer.handleRecord(*r);
    // The test never calls json() itself, so a form that exists here was built by the observer.
    EXPECT_EQ(r->hasJson(), c.decoded) << c.name;
    EXPECT_EQ(recorder.lines, c.logged) << c.name;
  }
}

// ---- through the process-wide transport stream ----

TEST(AppLogObserversStreamTest, ObserversFollowTheTransportStreamUntilDisposed) {
  Recorder commands;
  Recorder faults;
  // From here on nothing is handed to the observers directly: they take records from the shared
  // stream as soon as they are built, without a separate start call.
  auto commandObserver = std::make_unique<AppCommandLogObserver>(commands.sink());
  auto faultObserver = std::make_unique<AppFaultLogObserver>(faults.sink());
  const QString endpoint = QString::fromLatin1(kEndpoint);
  RobotTransportDiagnostics::record(QStringLiteral("sent"), endpoint, QString::fromLatin1(kMove));
  RobotTransportDiagnostics::record(
      QStringLiteral("received"), endpoint,
      QStringLiteral(R"({"kind":"admission_result","request_id":"r1","runtime_id":"rt","disposition":"ACCEPTED"})"));
  // The inner dump makes the frame text, and the outer one makes the text of the whole wrapper, as
  // it would arrive over the link.
  RobotTransportDiagnostics::record(QStringLiteral("received"), endpoint,
                                    QString::fromStdString(wrapped(faulted4()["payload"].dump())["payload"].dump()));
  // Both counts are waited for together, since the lines need not be there when record returns.
  EXPECT_TRUE(testing_support::waitUntil([&] { return commands.lines.size() == 1 && faults.lines.size() == 1; }));
  EXPECT_EQ(commands.lines, QStringList{"info 控制器已准入指令"});
  EXPECT_EQ(faults.lines, QStringList{"error 反馈无效（4）；设备尚未提供具体原因"});

  // Each dispose is run to its end before the next record, so that the observers have let go of
  // the stream by then.
  testing_support::runTask(commandObserver->dispose());
  testing_support::runTask(faultObserver->dispose());
  // A clean frame of the faulted session would log a clearing if the fault observer were still
  // listening, so the silence that follows means something.
  RobotTransportDiagnostics::record(QStringLiteral("received"), endpoint,
                                    QString::fromStdString(clean()["payload"].dump()));
  // Gives a late delivery two turns in which to show up; an immediate check could pass before the
  // frame was handed out.
  testing_support::runTask(platform::nextTurn());
  testing_support::runTask(platform::nextTurn());
  EXPECT_EQ(faults.lines.size(), 1);
}

}  // namespace
}  // namespace core
