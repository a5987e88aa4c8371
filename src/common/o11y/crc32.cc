/*
 * Computes the CRC-32 described in the header from eight 256-entry lookup tables built at compile
 * time. On little-endian hosts the main loop folds eight input bytes per step. Leftover bytes, and
 * all input on other hosts, go through the one-table loop. The register starts at all ones and is
 * inverted on return.
 */
#include "common/o11y/crc32.h"

#include <bit>
#include <cstring>

namespace quillbay::o11y {

namespace {

struct Tables {
  uint32_t t[8][256];
};

// t[0] is the classic byte table; t[k][b] is the CRC of byte b followed by k zero bytes.
constexpr Tables MakeTables() {
  Tables c{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // One bit-serial step: 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise,
    // so the polynomial is XORed in only for odd values, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    c.t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
    }
  }
  return c;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32(std::string_view data) {
  const auto& t = kTables.t;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint32_t crc = 0xFFFFFFFFu;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; p += 8, n -= 8) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + 4, 4);
      // The running CRC is folded into the first four bytes, read little-endian. After that, each
      // of the eight bytes indexes the table matching how many bytes follow it.
      lo ^= crc;
      crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace quillbay::o11y
