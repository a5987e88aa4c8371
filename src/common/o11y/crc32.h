// CRC-32 with the IEEE polynomial: the checksum of zlib's crc32(), which sampling and the colour
// palette are defined by.
//
// Computed here eight bytes at a time rather than through zlib: below 47 bytes zlib walks the
// input one byte at a time, and for a 32-digit trace id that serial chain alone took most of
// the 100 ns that a sampling decision may cost.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillbay::o11y {

uint32_t Crc32(std::string_view data);

}  // namespace quillbay::o11y
