/*
 * Encodes three input bytes at a time into four alphabet characters, padding a one- or two-byte
 * tail with '=', and decodes by the reverse of each quad. Decoding rejects any length that is not
 * a multiple of four and any '=' outside the last two positions of the final quad.
 */
#include "common/base64.h"

#include <cstdint>

namespace quillbay {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Four characters per started group of three: 4 bytes give (4+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // 24 bits split into four 6-bit indices, high bits first.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero; one leftover byte yields two characters and "==", two yield
    // three characters and "=".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    // A short tail reports the whole input length as the failing byte.
    if (i + 4 > in.size()) return Errorf("illegal base64 data at input byte {}", in.size());
    const bool last = i + 4 == in.size();
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d = 0;
      if (c == '=' && last && k >= 2) {
        ++pad;
      } else if (pad > 0 || (d = Digit(c)) < 0) {
        return Errorf("illegal base64 data at input byte {}", i + k);
      }
      // A padding position adds six zero bits, keeping the quad's 24-bit layout.
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // Each '=' drops one trailing output byte.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace quillbay
