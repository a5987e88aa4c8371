#include "common/secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace quillbay::secret {
namespace {

TEST(SecretTest, EveryPrintableFormIsRedacted) {
  String s("hunter2");
  std::ostringstream os;
  os << s;
  nlohmann::json j = s;
  EXPECT_EQ(s.ToString(), "REDACTED");
  EXPECT_EQ(fmt::format("{}", s), "REDACTED");
  EXPECT_EQ(os.str(), "REDACTED");
  EXPECT_EQ(j.dump().size(), 10u);
  EXPECT_EQ(j.dump(), "\"REDACTED\"");
  EXPECT_EQ(s.Value(), "hunter2");
}

TEST(SecretTest, ReadsPlainJsonText) {
  auto s = nlohmann::json::parse(R"({"token":"abc"})").at("token").get<String>();
  EXPECT_EQ(s.Value(), "abc");
  EXPECT_THROW(nlohmann::json::parse(R"({"token":1})").at("token").get<String>(),
               nlohmann::json::type_error);
}

}  // namespace
}  // namespace quillbay::secret
