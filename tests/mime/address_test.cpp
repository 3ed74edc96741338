/*
 * Compares the JSON text built from a message's sender, recipients and subject with two
 * references. Fixed strings pin the layout for ordinary and empty input. A locally built JSON tree
 * then serves as the reference for control characters, multi-byte text and broken UTF-8 in each
 * text field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mime/address.h"

namespace {

TEST(MimeAddress, HeaderJsonKeepsKeyOrderAndNulls) {
  std::vector<mime::Addr> to = {{"b@x", std::nullopt}, {"a@x", std::string("Ä \"A\"")}};
  std::vector<mime::Addr> cc = {{"c@x", std::string("")}};
  EXPECT_EQ(mime::headers_json("f@x", std::string("Fee"), to, cc, "Hi"),
            R"({"cc":[{"email":"c@x","name":""}],"from":[{"email":"f@x","name":"Fee"}],"subject":"Hi",)"
            R"("to":[{"email":"b@x","name":null},{"email":"a@x","name":"Ä \"A\""}]})");
  // An empty sender still yields one "from" entry, with a null name, whereas empty recipient lists
  // yield [].
  EXPECT_EQ(mime::headers_json("", std::nullopt, {}, {}, ""),
            R"({"cc":[],"from":[{"email":"","name":null}],"subject":"","to":[]})");
  EXPECT_EQ(mime::addrs_json(to).dump(), R"([{"email":"b@x","name":null},{"email":"a@x","name":"Ä \"A\""}])");
}

// The header JSON is written directly; it must be the very text the JSON tree's compact dump
// (no ASCII escaping, invalid UTF-8 replaced) gives, for every kind of byte a server sends.
TEST(MimeAddress, HeaderJsonIsTheTreeDumpForAwkwardText) {
  // The explicit length 6 keeps the bytes after the NUL; without it the string would end at "nul".
  const std::vector<std::string> texts = {
      "", "plain", "quote \" back \\ slash", std::string("nul\0in", 6), "\b\f\n\r\t\x01\x1f", "del \x7f",
      "Jürgen 日本 😀", "bad \xff byte", "cut \xe2\x82", "overlong \xc0\xaf", "surrogate \xed\xa0\x80",
      "above \xf4\x90\x80\x80", "lone \x80 tail", "\xe2\x82\xac\xe2"};
  auto tree = [](const std::string& from_email, const std::optional<std::string>& from_name,
                 const std::vector<mime::Addr>& to, const std::vector<mime::Addr>& cc, const std::string& subject) {
    nlohmann::ordered_json from = nlohmann::ordered_json::array(
        {{{"email", from_email},
          {"name", from_name ? nlohmann::ordered_json(*from_name) : nlohmann::ordered_json(nullptr)}}});
    // ordered_json dumps keys in insertion order, so this listing must stay cc, from, subject, to.
    nlohmann::ordered_json o = {
        {"cc", mime::addrs_json(cc)}, {"from", from}, {"subject", subject}, {"to", mime::addrs_json(to)}};
    // The default strict handler would throw on entries such as "bad \xff byte".
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::vector<mime::Addr> to = {{t, t}, {"b@x", std::nullopt}};
    std::vector<mime::Addr> cc = {{"c@x", t}};
    EXPECT_EQ(mime::headers_json(t, t, to, cc, t), tree(t, t, to, cc, t));
    EXPECT_EQ(mime::headers_json("f@x", std::nullopt, {}, cc, t), tree("f@x", std::nullopt, {}, cc, t));
  }
}

}  // namespace
