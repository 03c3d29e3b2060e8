// The lenient reading of the usage document.
#include <gtest/gtest.h>

#include "orvane/orvane.hpp"


// Feeds small JSON documents to parse_usage and compares the serialized result with expected text,
// so number types count as well as values: 2 and 2.0 differ. The tests go from the whole default
// result, through single members, to json_u64_at called directly on edge values.
TEST(OrvaneUsage, EmptyObjectAndWrongShapesGiveTheDefaults) {
  // Unknown today and total stay objects with null members, while weekly, monthly and daily are
  // null as a whole and the lists are empty.
  const auto expected = orvane::json::parse(R"({
    "valid": true, "mode": "unrestricted", "planName": null, "unit": "USD", "remaining": null, "expiresAt": null,
    "today": {"cost": null, "requests": null, "totalTokens": null},
    "total": {"cost": null, "requests": null, "totalTokens": null},
    "weekly": null, "monthly": null, "daily": null, "rateLimits": [], "dailyUsage": [], "modelStats": []})");
  // A root that is an array, string or null must give the same defaults as an empty object.
  for (const char* doc : {"{}", "[]", "\"text\"", "null"})
    EXPECT_EQ(orvane::parse_usage(orvane::json::parse(doc)).dump(), expected.dump()) << doc;
}

TEST(OrvaneUsage, MemberRows) {
  struct Row {
    const char* doc;
    const char* key;
    const char* expected;
  };
  // Fallbacks depend on what counts as absent: a null actual_cost gives way to cost, but an
  // actual_cost of 0 wins over cost 2. A token count of 1.9 is cut to 1, while -3 requests or the
  // text "1.5" give null. Daily entries with a missing or blank date are dropped, yet repeated
  // dates are both kept.
  const Row rows[] = {
      {R"({"isValid":"false"})", "valid", "true"},
      {R"({"isValid":false})", "valid", "false"},
      {R"({"isValid":null})", "valid", "true"},
      {R"({"usage":{"today":{"cost":"1.25","requests":" 7 "}}})", "today",
       R"({"cost":1.25,"requests":7,"totalTokens":null})"},
      {R"({"usage":{"total":{"total_tokens":1.9,"requests":-3}}})", "total",
       R"({"cost":null,"requests":null,"totalTokens":1})"},
      {R"({"usage":{"total":{"total_tokens":"x","requests":"1.5","cost":"inf"}}})", "total",
       R"({"cost":null,"requests":null,"totalTokens":null})"},
      {R"({"usage":{"today":{"actual_cost":null,"cost":2}}})", "today",
       R"({"cost":2.0,"requests":null,"totalTokens":null})"},
      {R"({"usage":{"today":{"actual_cost":0,"cost":2}}})", "today",
       R"({"cost":0.0,"requests":null,"totalTokens":null})"},
      {R"({"subscription":{"weekly_usage_usd":3,"weekly_window_start":"2026-01-05"}})", "weekly",
       R"({"limit":null,"used":3.0,"remaining":null,"resetAt":"2026-01-05"})"},
      {R"({"subscription":{"weekly_usage_usd":3}})", "weekly",
       R"({"limit":null,"used":3.0,"remaining":null,"resetAt":null})"},
      {R"({"subscription":{"monthly_limit_usd":"50","weekly_window_start":"w"}})", "monthly",
       R"({"limit":50.0,"used":null,"remaining":null,"resetAt":null})"},
      {R"({"planName":"  ","plan_name":"Pro"})", "planName", R"("Pro")"},
      {R"({"expires_at":" ","subscription":{"expires_at":"2027"}})", "expiresAt", R"("2027")"},
      {R"({"mode":"  ","unit":"CNY","remaining":"12.5"})", "mode", R"("unrestricted")"},
      {R"({"daily_usage":[{"date":"d1","cost":1},{"cost":2},{"date":"  "},{"date":"d1"}]})", "dailyUsage",
       R"([{"date":"d1","cost":1.0,"requests":null,"totalTokens":null},
           {"date":"d1","cost":null,"requests":null,"totalTokens":null}])"},
      {R"({"rate_limits":[5,{"window":"1h","limit":"10","used":2,"reset_at":"t"},{"limit":1}]})", "rateLimits",
       R"([{"window":"1h","limit":10.0,"used":2.0,"remaining":null,"resetAt":"t"}])"},
      {R"({"model_stats":[{"model":"m","actual_cost":"0.5","requests":3,"total_tokens":"40"},{}]})", "modelStats",
       R"([{"model":"m","cost":0.5,"requests":3,"totalTokens":40}])"},
  };
  // Expected text is parsed and dumped again, so its spacing and line breaks don't matter.
  for (const auto& r : rows)
    EXPECT_EQ(orvane::parse_usage(orvane::json::parse(r.doc))[r.key].dump(), orvane::json::parse(r.expected).dump()) << r.doc;
}

TEST(OrvaneUsage, UnsignedReaderEdges) {
  // Too large a number saturates, so 1e30 gives the 64-bit maximum, but -0.5 is rejected, not
  // truncated to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
      {"18446744073709551615", 18446744073709551615ull},
      {"1e30", 18446744073709551615ull},
      {"0.0", 0},
      {"-0.5", std::nullopt},
      {"\"+4\"", 4},
      {"\"-4\"", std::nullopt},
      {"true", std::nullopt},
  };
  // The inner braces form a key and value pair, making the object {"n": v}.
  for (const auto& [v, out] : rows) EXPECT_EQ(orvane::json_u64_at(orvane::json{{"n", orvane::json::parse(v)}}, {"n"}), out) << v;
}
