#include "common/o11y/escape.h"

#include <charconv>
#include <cmath>

namespace quillbay::o11y {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the ASCII bytes that go into a JSON string as they are.
constexpr bool JsonSafe(unsigned char c) {
  // Every byte from 0x80 up is excluded, so each multibyte sequence goes through the UTF-8 check
  // in AppendJsonString.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 256; ++c) safe[c] = JsonSafe(static_cast<unsigned char>(c));
  }
};
// Lets the hot loop in AppendJsonString do one indexed load per byte instead of several
// comparisons.
constexpr SafeTable kSafe;

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(buf, sizeof(buf));
}

void AppendJsonFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  // Zero is kept in fixed form although it is below 1e-6. For example, 0.5 is written as "0.5",
  // while 1e21 takes the scientific branch.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "1e-07" -> "1e-7", as encoding/json writes it.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Drops only a single padding zero. For "1e-07", n is 5 and buf[1] is 'e', so the '7' moves
    // over the '0' and gives "1e-7". A three-digit exponent leaves buf[n-4] not 'e' and is
    // untouched.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename Int>
void AppendInt(std::string& out, Int i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), i);
  out.append(buf, res.ptr);
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid, so callers handle only the lead byte and
  // move on.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // Safe bytes and valid multibyte sequences only advance i. Each escape first copies the pending
  // run s[start, i), then moves start past what it handled.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s, start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters, and < > & kept safe for HTML
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s, start, i - start);
      // The 0xFE mask above accepts only third bytes A8 and A9. The low bit of that byte turns
      // 0x2028 into 0x2029.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void AppendJsonValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { AppendInt(out, i); }
    void operator()(uint64_t i) { AppendInt(out, i); }
    void operator()(double d) { AppendJsonFloat(out, d); }
    void operator()(const std::string& s) { AppendJsonString(out, s); }
    void operator()(Duration d) { AppendInt(out, static_cast<int64_t>(d.count())); }
  };
  std::visit(Visitor{out}, v.get());
}

// Keys get the same escaping as string values, and no spaces are written, e.g. {"a":1,"b":"x"}.
void AppendJsonObject(std::string& out, const Fields& fields) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    AppendJsonValue(out, value);
  }
  out += '}';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid multibyte UTF-8 is copied raw. An invalid lead byte falls through to the switch, and
    // since it is 0x80 or above it is written as \xNN.
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n > 0) {
        out.append(s, i, n);
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
          out.append(buf, sizeof(buf));
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace quillbay::o11y
