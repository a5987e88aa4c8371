/*
 * Checks encoding and decoding on inputs of every tail length and a zero byte, then inputs the
 * strict decoder must reject.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

TEST(Base64Test, RoundTripsAndRejects) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00", 2), "/wA="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // These fail by bad length, a character after padding, padding too early, a non-alphabet
  // character, and padding mid-input.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zm8="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // Byte 4 is the '!' in the second quad.
  EXPECT_EQ(Base64Decode("Zm9v!A==").error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace quillbay
