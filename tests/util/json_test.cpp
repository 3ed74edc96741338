#include "util/json.h"

#include <gtest/gtest.h>

namespace {

using util::json::Json;

template <typename T>
std::string reason(const Json& v) {
  try {
    util::json::read<T>(v);
  } catch (const util::Error& e) {
    return e.outer();
  }
  return "accepted";
}

TEST(JsonReader, TypeAndValueMessages) {
  EXPECT_EQ(reason<bool>(Json("x")), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(reason<std::string>(Json(5)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reason<std::uint64_t>(Json(-1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(reason<std::uint64_t>(Json(2.5)), "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(reason<std::uint32_t>(Json(4294967296ULL)), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(reason<std::int64_t>(Json(true)), "invalid type: boolean `true`, expected i64");
  EXPECT_EQ(reason<std::vector<std::string>>(Json::object()), "invalid type: map, expected a sequence");
  EXPECT_EQ(reason<std::vector<std::string>>(Json::array({"a", 1})), "invalid type: integer `1`, expected a string");
}

TEST(JsonReader, AcceptsFittingValues) {
  EXPECT_EQ(util::json::read<std::uint32_t>(Json(4294967295ULL)), 4294967295u);
  EXPECT_EQ(util::json::read<std::int64_t>(Json(-5)), -5);
  EXPECT_EQ(util::json::read<std::optional<bool>>(Json(nullptr)), std::nullopt);
  EXPECT_EQ(util::json::read<std::vector<std::string>>(Json::array({"a", "b"})).size(), 2u);
}

struct Rec {
  std::string name;
  std::optional<std::int64_t> size;
  static Rec from_json(const util::json::Object& o) { return {o.get<std::string>("name"), o.get<std::optional<std::int64_t>>("size")}; }
};

TEST(JsonReader, RecordsReportMissingFields) {
  EXPECT_EQ(reason<Rec>(Json::object({{"size", 1}})), "missing field `name`");
  auto r = util::json::read<Rec>(Json::object({{"name", "n"}}));
  EXPECT_EQ(r.name, "n");
  EXPECT_FALSE(r.size);
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(util::json::lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(util::json::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::json::lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");            // truncated sequence
  EXPECT_EQ(util::json::lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(util::json::dump(Json("x\xff")), "\"x\xEF\xBF\xBD\"");
}

}  // namespace
