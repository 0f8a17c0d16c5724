/*
 * Checks how a controller's provisioning status is read from mDNS attributes and from an arms_list
 * reply, and when it stops a connection. Both readers fill the same three optional fields, and
 * blocksConnection decides from two of them. A value that cannot be understood stays unknown,
 * which is kept apart from false because only a known false can block.
 */
#include "core/services/discovery/product_provisioning_status.h"

#include "platform/testing/nested_json.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using platform::ordered_json;

// The flag is trimmed but compared exactly: "1" and "true" are yes, "0" and "false" are no, and
// "TRUE" or "yes" stay unknown. Kind and reason are trimmed, and a blank one is no value.
TEST(ProductProvisioningStatusTest, FromMdnsTable) {
  struct Case {
    QMap<QString, QString> txt;
    std::optional<bool> provisioned;
    std::optional<QString> kind;
    std::optional<QString> reason;
  };
  const Case cases[] = {
      {{{"product_provisioned", " 1 "}, {"product_kind", " halvorn "}}, true, "halvorn", std::nullopt},
      {{{"product_provisioned", "true"}}, true, std::nullopt, std::nullopt},
      {{{"product_provisioned", "0"}, {"product_reason", "profile_not_provisioned"}}, false, std::nullopt,
       "profile_not_provisioned"},
      {{{"product_provisioned", "false"}, {"product_kind", "  "}}, false, std::nullopt, std::nullopt},
      {{{"product_provisioned", "yes"}}, std::nullopt, std::nullopt, std::nullopt},
      {{{"product_provisioned", "TRUE"}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.txt.value("product_provisioned").toStdString());
    const auto status = ProductProvisioningStatus::fromMdns(c.txt);
    EXPECT_EQ(status.provisioned, c.provisioned);
    EXPECT_EQ(status.productKind, c.kind);
    EXPECT_EQ(status.reason, c.reason);
  }
  // A deeply nested value read through its text form, without recursion.
  ordered_json deep = ordered_json::parse(R"({"product_summary":{"provisioned":true}})");
  deep["product_summary"]["reason"] = testing_support::nestedJsonValue(testing_support::kStackBreakingDepth);
  // The text form takes two characters per level and one in the middle, so a depth of 3 would give
  // 7.
  EXPECT_EQ(ProductProvisioningStatus::fromArmsList(deep).reason->size(), 2 * testing_support::kStackBreakingDepth + 1);
}

// Here the flag must be a real JSON boolean: the string "false" stays unknown. The kind is less
// strict, so the number 5 reads as "5". A summary that is missing or not an object leaves all
// three fields without a value.
TEST(ProductProvisioningStatusTest, FromArmsListTable) {
  struct Case {
    const char* reply;
    std::optional<bool> provisioned;
    std::optional<QString> kind;
    std::optional<QString> reason;
  };
  const Case cases[] = {
      {R"({"type":"arms_list","product_summary":{"provisioned":true,"product_kind":" halvorn ","reason":""}})", true,
       "halvorn", std::nullopt},
      {R"({"product_summary":{"provisioned":"false","product_kind":5,"reason":"disk_missing"}})", std::nullopt, "5",
       "disk_missing"},
      {R"({"product_summary":{"provisioned":false,"reason":null}})", false, std::nullopt, std::nullopt},
      {R"({"product_summary":[1,2]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"arms":[]})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto status = ProductProvisioningStatus::fromArmsList(ordered_json::parse(c.reply));
    EXPECT_EQ(status.provisioned, c.provisioned);
    EXPECT_EQ(status.productKind, c.kind);
    EXPECT_EQ(status.reason, c.reason);
  }
}

// One reason, profile_not_provisioned, lets the connection through. Any other reason in the table,
// or none at all, blocks when the flag is false; a flag that is true or unknown does not block
// whatever the reason says.
TEST(ProductProvisioningStatusTest, BlocksConnectionOnlyWhenKnownUnprovisionedForAnotherReason) {
  struct Case {
    std::optional<bool> provisioned;
    std::optional<QString> reason;
    bool blocks;
  };
  const Case cases[] = {
      {false, "profile_not_provisioned", false},
      {false, "disk_missing", true},
      {false, std::nullopt, true},
      {true, "disk_missing", false},
      {std::nullopt, "disk_missing", false},
  };
  for (const Case& c : cases) {
    // The fields are set directly, so the decision is checked apart from the two readers.
    ProductProvisioningStatus status;
    status.provisioned = c.provisioned;
    status.reason = c.reason;
    EXPECT_EQ(status.blocksConnection(), c.blocks) << c.reason.value_or("none").toStdString();
  }
  EXPECT_FALSE(ProductProvisioningStatus::empty().blocksConnection());
}

}  // namespace
}  // namespace core
