/*
 * Pins how the policy accepts a controller address, reads a controller's id from its key/value
 * record, and turns such a record into an ordered list of addresses. Tables pair each input with
 * its exact result, with an absent value written as a marker text. Loopback handling hangs on a
 * setting the checks share: it is off by default, and a scoped override turns it on and puts the
 * old value back when it ends. Checks that expect loopback to be refused must therefore run
 * outside such a scope.
 */
#include "core/communication/controller_endpoint_policy.h"
#include "core/communication/controller_endpoints.h"

#include <gtest/gtest.h>

#include <optional>

using namespace core;

namespace {

// Gives an absent value a visible form, so one string comparison covers both outcomes and a
// present but empty string still differs from no result.
QString shown(const std::optional<QString>& value) { return value ? *value : QStringLiteral("<none>"); }

TEST(NormalizeConnectableIpTest, ShippedPolicyTable) {
  // The loopback rows below hold only while the switch is off, so the test stops here if it is on.
  ASSERT_FALSE(controllerEndpoints().allowLoopbackControllers);
  struct Case {
    QString text;
    QString result;  // the normalised address, or <none>
  } cases[] = {
      {" 10.0.0.5 ", "10.0.0.5"},
      {"\t192.168.1.20\n", "192.168.1.20"},
      {"fe80::1", "fe80::1"},
      {"FE80::0001", "FE80::0001"},  // kept as written
      {"LOCALHOST", "<none>"},
      {"localhost", "<none>"},
      {"127.0.0.1", "<none>"},
      {"127.8.9.10", "<none>"},
      {"::1", "<none>"},
      {"::ffff:127.0.0.1", "<none>"},
      {"0.0.0.0", "<none>"},
      {"::", "<none>"},
      {"0::0", "<none>"},
      {"未知IP", "<none>"},
      {"未知ip", "<none>"},
      {"", "<none>"},
      {"   ", "<none>"},
      {"arm-controller.local", "<none>"},
      {"10.1", "<none>"},
      {"10.0.0.256", "<none>"},
      {"10.0.0.7:8888", "<none>"},
      {"10.0.0.7/24", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(normalizeConnectableIp(c.text)), c.result) << c.text.toStdString();
  }
}

TEST(NormalizeConnectableIpTest, LoopbackSwitchAdmitsOnlyLoopbackAddresses) {
  ControllerEndpoints endpoints;
  endpoints.allowLoopbackControllers = true;
  {
    // Lives only to the closing brace; the check after the block relies on its destructor having
    // restored the setting.
    ScopedControllerEndpoints scoped(endpoints);
    EXPECT_EQ(shown(normalizeConnectableIp(" 127.0.0.1 ")), "127.0.0.1");
    EXPECT_EQ(shown(normalizeConnectableIp("::1")), "::1");
    EXPECT_EQ(shown(normalizeConnectableIp("localhost")), "<none>");
    EXPECT_EQ(shown(normalizeConnectableIp("0.0.0.0")), "<none>");
  }
  EXPECT_EQ(shown(normalizeConnectableIp("127.0.0.1")), "<none>");  // restored
}

// Keeps the schema valid, so a row built with this can fail only because of its id.
TxtMap schema2(const QString& id) {
  return TxtMap{{"network_schema", "2"}, {"controller_id", id}};
}

// An id is "rdk-" and exactly 16 lower-case hex digits: the rows with 15 and 17 digits, with
// capitals and with a "g" are refused. White space around the schema and the id is cut before they
// are judged.
TEST(ControllerIdTest, Table) {
  struct Case {
    TxtMap txt;
    QString result;
  } cases[] = {
      {schema2("rdk-0123456789abcdef"), "rdk-0123456789abcdef"},
      {TxtMap{{"network_schema", " 2 "}, {"controller_id", " rdk-0123456789abcdef "}}, "rdk-0123456789abcdef"},
      {TxtMap{{"network_schema", "1"}, {"controller_id", "rdk-0123456789abcdef"}}, "<none>"},
      {TxtMap{{"controller_id", "rdk-0123456789abcdef"}}, "<none>"},
      {schema2("rdk-0123456789ABCDEF"), "<none>"},
      {schema2("rdk-0123456789abcde"), "<none>"},
      {schema2("rdk-0123456789abcdef0"), "<none>"},
      {schema2("RDK-0123456789abcdef"), "<none>"},
      {schema2("rdk-0123456789abcdeg"), "<none>"},
      {schema2("rdk-0123456789abcdef\n"), "rdk-0123456789abcdef"},  // trimmed
      {schema2(""), "<none>"},
      {TxtMap{{"network_schema", "2"}}, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(ControllerEndpointPolicy::controllerId(c.txt)), c.result)
        << c.txt.value("network_schema").toStdString() << " / " << c.txt.value("controller_id").toStdString();
  }
}

// Only the ids decide. Records a and b differ in address and still match, while a record without
// an id does not even match itself, although its address is the same.
TEST(ControllerIdTest, SameControllerNeedsAnIdOnBothSides) {
  TxtMap a = schema2("rdk-0123456789abcdef");
  a["ip"] = "10.0.0.7";
  TxtMap b = schema2("rdk-0123456789abcdef");
  b["ip"] = "192.168.1.20";
  const TxtMap other = schema2("rdk-fedcba9876543210");
  const TxtMap none{{"ip", "10.0.0.7"}};
  EXPECT_TRUE(ControllerEndpointPolicy::isSameController(a, b));
  EXPECT_FALSE(ControllerEndpointPolicy::isSameController(a, other));
  EXPECT_FALSE(ControllerEndpointPolicy::isSameController(none, none));
  EXPECT_FALSE(ControllerEndpointPolicy::isSameController(a, none));
  EXPECT_FALSE(ControllerEndpointPolicy::isSameController(none, a));
}

const QString kThreeEndpoints = QStringLiteral(
    R"([{"ip":"192.168.1.20","kind":"wifi","priority":1},)"
    R"({"ip":"10.0.0.7","kind":"ethernet","priority":5},)"
    R"({"ip":"169.254.3.4","kind":"ethernet","priority":9}])");

TEST(OrderedIpsTest, Table) {
  struct Case {
    const char* name;
    TxtMap txt;
    std::optional<QString> host;
    QStringList result;
  } cases[] = {
      {"preferred among endpoints", {{"network_endpoints", kThreeEndpoints}, {"preferred_ip", "192.168.1.20"}},
       std::nullopt, {"192.168.1.20", "169.254.3.4", "10.0.0.7"}},
      {"preferred elsewhere", {{"network_endpoints", kThreeEndpoints}, {"preferred_ip", "10.9.9.9"}},
       std::nullopt, {"169.254.3.4", "10.0.0.7", "192.168.1.20"}},
      {"ip list after endpoints", {{"network_endpoints", kThreeEndpoints}, {"ip", "10.0.0.7, 10.0.0.8"}},
       std::nullopt, {"169.254.3.4", "10.0.0.7", "192.168.1.20", "10.0.0.8"}},
      {"endpoints not JSON", {{"network_endpoints", "[{"}, {"ip", "10.0.0.8"}}, QString(" 10.0.0.9 "),
       {"10.0.0.8", "10.0.0.9"}},
      {"endpoints not an array", {{"network_endpoints", R"({"ip":"10.0.0.1"})"}, {"ip", "10.0.0.8"}},
       std::nullopt, {"10.0.0.8"}},
      {"IPv6 and bad items skipped",
       {{"network_endpoints", R"([{"ip":"fe80::1","kind":"ethernet"},7,null,{"kind":"wifi"},)"
                              R"({"ip":"127.0.0.1"},{"ip":"10.0.0.3","kind":"wifi"}])"},
        {"ip", "fe80::1,,未知IP,host.local,10.0.0.4"}},
       QString("fe80::2"), {"10.0.0.3", "10.0.0.4"}},
      {"kind is exact, missing priority is 100, ties by address",
       {{"network_endpoints", R"([{"ip":"10.0.0.9","kind":"Ethernet","priority":0},)"
                              R"({"ip":"10.0.0.5","kind":"ethernet"},)"
                              R"({"ip":"10.0.0.2","kind":"ethernet","priority":"100"},)"
                              R"({"ip":"10.0.0.1","kind":"ethernet","priority":"high"},)"
                              R"({"ip":"10.0.0.4","kind":"ethernet","priority":99.0},)"
                              R"({"ip":"10.0.0.3","kind":"ethernet","priority":" 7 "}])"}},
       std::nullopt, {"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.9"}},
      {"repeats once", {{"network_endpoints", R"([{"ip":"10.0.0.7"},{"ip":" 10.0.0.7 "}])"}, {"ip", "10.0.0.7"}},
       QString("10.0.0.7"), {"10.0.0.7"}},
      {"empty record", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControllerEndpointPolicy::orderedIps(c.txt, c.host), c.result) << c.name;
  }
}

TEST(OrderedIpsTest, LoopbackOnlyWithTheSwitch) {
  const TxtMap txt{{"ip", "127.0.0.1,10.0.0.8"}};
  EXPECT_EQ(ControllerEndpointPolicy::orderedIps(txt), QStringList{"10.0.0.8"});
  ControllerEndpoints endpoints;
  endpoints.allowLoopbackControllers = true;
  // This override lasts to the end of the test, so the check with the switch off has to come
  // before it.
  ScopedControllerEndpoints scoped(endpoints);
  EXPECT_EQ(ControllerEndpointPolicy::orderedIps(txt), (QStringList{"127.0.0.1", "10.0.0.8"}));
}

}  // namespace
