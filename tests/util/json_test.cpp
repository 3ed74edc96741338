#include "util/json.h"
#include "util/json_reader.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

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

TEST(JsonReader, QuotedStringsAreCapped) {
  const std::string a64(64, 'a');
  const std::string e63 = std::string(63, 'a') + "\xC3\xA9";  // 64 characters, the last two bytes long
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {a64, "\"" + a64 + "\""},
      {a64 + "b", "\"" + a64 + "\u2026\""},
      {e63 + "\xC3\xA9", "\"" + e63 + "\u2026\""},
      {std::string(64, '"') + "x", "\"" + [] {
         std::string q;
         for (int i = 0; i < 64; ++i) q += "\\\"";
         return q;
       }() + "\u2026\""},
      {std::string(10'000'000, 'z'), "\"" + std::string(64, 'z') + "\u2026\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason<bool>(Json(c.value)), "invalid type: string " + c.quoted + ", expected a boolean")
        << c.value.substr(0, 80);
  }
  // The text reader words it the same way.
  std::string text_reason;
  try {
    util::json::TextReader("\"" + a64 + "bc\"").boolean();
  } catch (const util::Error& e) {
    text_reason = e.outer();
  }
  EXPECT_EQ(text_reason, "invalid type: string \"" + a64 + "\u2026\", expected a boolean at line 1 column 68");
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

// A record with a name, a field table and one field of each kind: required, optional,
// defaulted.
struct Folder {
  std::string id;
  std::optional<std::string> parent;
  bool shown = true;
  std::vector<std::string> tags;
  static constexpr const char* json_name = "Folder";
  static constexpr std::array<const char*, 4> json_fields{"id", "parentId", "shown", "tags"};
  static Folder from_json(const util::json::Object& o) {
    Folder f;
    f.id = o.get<std::string>("id");
    f.parent = o.get<std::optional<std::string>>("parentId");
    f.shown = o.get_or<bool>("shown", true);
    if (o.find("tags")) f.tags = o.get<std::vector<std::string>>("tags");
    return f;
  }
};

std::string show(const Folder& f) {
  std::string out = f.id + "|" + f.parent.value_or("-") + "|" + (f.shown ? "shown" : "hidden");
  for (const auto& t : f.tags) out += "|" + t;
  return out;
}

TEST(JsonReader, NamedRecordsReadObjectsAndArraysAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"f","parentId":"p","shown":false,"tags":["x"],"other":1})", "f|p|hidden|x"},
      {R"({"id":"f"})", "f|-|shown"},
      {R"(["f","p",false,["x"]])", "f|p|hidden|x"},
      {R"(["f",null])", "f|-|shown"},  // defaulted fields may be left off the end
      {R"(["f",null,true])", "f|-|shown"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(show(util::json::read<Folder>(Json::parse(text))), want) << text;
  auto list = util::json::read<std::vector<Folder>>(Json::parse(R"([["a",null],{"id":"b"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(show(list[1]), "b|-|shown");
  auto none = util::json::read<std::optional<Folder>>(Json(nullptr));
  EXPECT_FALSE(none);
}

TEST(JsonReader, NamedRecordMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct Folder)"},
      {"null", "invalid type: null, expected struct Folder"},
      {"5", "invalid type: integer `5`, expected struct Folder"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct Folder"},
      {"true", "invalid type: boolean `true`, expected struct Folder"},
      {"[]", "invalid length 0, expected struct Folder with 4 elements"},
      {R"(["f"])", "invalid length 1, expected struct Folder with 4 elements"},  // an optional is no default
      {R"(["f",null,true,[],"extra"])", "invalid length 5, expected fewer elements in array"},
      {R"([1,null])", "invalid type: integer `1`, expected a string"},
      {R"(["f",null,"yes"])", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"parentId":"p"})", "missing field `id`"},
      {R"({"id":"f","tags":"t"})", R"(invalid type: string "t", expected a sequence)"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(reason<Folder>(Json::parse(text)), want) << text;
  // An element of a list of records names the record too.
  EXPECT_EQ(reason<std::vector<Folder>>(Json::parse(R"([{"id":"a"},"b"])")),
            R"(invalid type: string "b", expected struct Folder)");
  // Records without a name keep the map reader's wording and take no array.
  EXPECT_EQ(reason<Rec>(Json("x")), R"(invalid type: string "x", expected a map)");
  EXPECT_EQ(reason<Rec>(Json::array({"n"})), "invalid type: sequence, expected a map");
}

struct OneField {
  std::string v;
  static constexpr const char* json_name = "OneField";
  static constexpr std::array<const char*, 1> json_fields{"v"};
  static OneField from_json(const util::json::Object& o) { return {o.get<std::string>("v")}; }
};

TEST(JsonReader, SingleFieldRecordSaysElement) {
  EXPECT_EQ(reason<OneField>(Json::array()), "invalid length 0, expected struct OneField with 1 element");
  EXPECT_EQ(util::json::read<OneField>(Json::array({"x"})).v, "x");
}

std::string unique_outcome(const char* text) {
  try {
    return util::json::parse_unique(text).dump();
  } catch (const util::Error& e) {
    return e.outer();
  }
}

TEST(ParseUnique, RefusesAKeyGivenTwiceInOneObject) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"y":1,"y":2}})", "duplicate field `y`"},
      {R"([{"id":"a"},{"id":"b","mime":"m","mime":"n"}])", "duplicate field `mime`"},
      // The same key in two sibling objects, or at two depths, is no repeat.
      {R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"},{"id":"b"}])"},
      {R"({"id":{"id":1}})", R"({"id":{"id":1}})"},
      // The first repeat in document order is the one named.
      {R"({"o":{"p":1,"p":2},"q":1,"q":2})", "duplicate field `p`"},
      {R"({"q":1,"o":{"p":1,"p":2},"q":2})", "duplicate field `p`"},
      {R"({"o":{"b":1,"a":1,"a":2,"b":2}})", "duplicate field `a`"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(unique_outcome(text), want) << text;
  // Text that is no JSON fails with the parser's message, as `parse` does.
  EXPECT_NE(unique_outcome(R"({"a":1,"a":)").find("parse error"), std::string::npos);
}

TEST(ParseNotingRepeats, NamesThePathToEachRepeat) {
  std::vector<util::json::Repeat> repeats;
  Json v = util::json::parse_noting_repeats(
      R"({"cmd":"c","args":{"list":[{"m":1,"m":2}],"s":{"t":{"u":1,"u":2}},"k":1,"k":2}})", repeats);
  EXPECT_EQ(v["args"]["k"], 2);  // one value is kept
  ASSERT_EQ(repeats.size(), 3u);
  EXPECT_EQ(repeats[0].path, (std::vector<std::string>{"args", "list"}));
  EXPECT_EQ(repeats[0].key, "m");
  EXPECT_EQ(repeats[1].path, (std::vector<std::string>{"args", "s", "t"}));
  EXPECT_EQ(repeats[1].key, "u");
  EXPECT_EQ(repeats[2].path, (std::vector<std::string>{"args"}));
  EXPECT_EQ(repeats[2].key, "k");
}

// Every parse entry point answers util::Error for any bad input, numbers past a double's
// range included (nlohmann reports those with an exception of its own).
TEST(Parse, AnyBadInputIsAUtilError) {
  for (const char* text : {"1e400", R"({"a":-1e400})", R"([1,2,1e999999])", "{\"a\":", "\xff", ""}) {
    std::vector<util::json::Repeat> repeats;
    EXPECT_THROW(util::json::parse(text), util::Error) << text;
    EXPECT_THROW(util::json::parse_unique(text), util::Error) << text;
    EXPECT_THROW(util::json::parse_noting_repeats(text, repeats), util::Error) << text;
  }
}

// Bodies parsed here come from peers: a failure names what was wrong in fixed words and
// never quotes the text it stopped in (a token, a session id) nor where it stood.
TEST(Parse, FailuresQuoteNothingOfTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"up-1","token":"tok-7f3a9c)", "parse error: syntax error while parsing value - invalid string: missing closing quote"},
      {"sessiontoken=tok-7f3a9c", "parse error: syntax error while parsing value - invalid literal"},
      {"<html>tok-7f3a9c</html>", "parse error: syntax error while parsing value - invalid literal"},
      {"{\"a\":\"tok-7f3a9c\n\"}", "parse error: syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"a":1} tok-7f3a9c)", "parse error: syntax error while parsing value - invalid literal"},
      {R"({"a":1} "tok-7f3a9c)", "parse error: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"a":1} 2)", "parse error: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"1e4007", "number overflow"},
      {"", "parse error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (auto [text, want] : cases) {
    std::vector<util::json::Repeat> repeats;
    for (auto parse : {+[](const char* t) { util::json::parse(t); }, +[](const char* t) { util::json::parse_unique(t); }}) {
      try {
        parse(text);
        ADD_FAILURE() << "accepted " << text;
      } catch (const util::Error& e) {
        EXPECT_EQ(e.outer(), want) << text;
      }
    }
  }
}

// A copy or a dump of a value recurses once per level: nesting is bounded where text is
// parsed, as the record reader over text bounds it.
TEST(Parse, NestingIsBounded) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(util::json::parse(nested(128)).size(), 1u);
  EXPECT_EQ(util::json::parse_unique("{\"a\":" + nested(127) + "}").size(), 1u);
  for (const std::string& text : {nested(129), "{\"q\":" + nested(100000) + "}"}) {
    for (auto parse : {+[](const std::string& t) { util::json::parse(t); }, +[](const std::string& t) { util::json::parse_unique(t); }}) {
      try {
        parse(text);
        ADD_FAILURE() << "accepted " << text.size() << " bytes";
      } catch (const util::Error& e) {
        EXPECT_EQ(e.outer(), "recursion limit exceeded");
      }
    }
  }
  // Brackets inside strings, escaped quotes among them, are no nesting.
  const std::string in_strings = "[\"" + nested(200) + "\\\"" + nested(200) + "\",\"\\\\\"," + nested(127) + "]";
  EXPECT_EQ(util::json::parse(in_strings).size(), 3u);
  std::vector<util::json::Repeat> repeats;
  EXPECT_EQ(util::json::parse_noting_repeats(nested(1000), repeats).size(), 1u);
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(util::json::lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(util::json::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::json::lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");            // truncated sequence
  EXPECT_EQ(util::json::lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(util::json::dump(Json("x\xff")), "\"x\xEF\xBF\xBD\"");
}

// The validity check reads runs of ASCII 32 and eight bytes at a time: a sequence at any
// offset in such a run, at either end or cut off by it, is judged as the replacement reads it.
TEST(LossyUtf8, ValidExactlyWhenNothingIsReplaced) {
  const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x92", "\xff", "\xc3", "\xe2\x82",
                                "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\x80"};
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t len : {at, std::size_t{33}, std::size_t{64}, std::size_t{80}}) {
        std::string s(std::max(len, at), 'a');
        s.insert(at, piece);
        EXPECT_EQ(util::valid_utf8(s), util::json::lossy_utf8(s) == s) << testing::PrintToString(s);
        EXPECT_EQ(util::valid_utf8(std::string_view(s).substr(0, at + piece.size() - 1)),
                  util::json::lossy_utf8(s.substr(0, at + piece.size() - 1)) == s.substr(0, at + piece.size() - 1));
      }
    }
  }
}

}  // namespace
