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
  EXPECT_EQ(mime::headers_json("", std::nullopt, {}, {}, ""),
            R"({"cc":[],"from":[{"email":"","name":null}],"subject":"","to":[]})");
  EXPECT_EQ(mime::addrs_json(to).dump(), R"([{"email":"b@x","name":null},{"email":"a@x","name":"Ä \"A\""}])");
}

}  // namespace
