#include "common/o11y/fields.h"

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "common/o11y/escape.h"

namespace quillbay::o11y {

void Fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // write(2) directly: the process is about to abort and stdio buffers may never be flushed.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

void FatalBadKey(std::string_view key) { Fatal("key " + Quote(key) + " cannot contain '-'"); }

namespace {

// The first eight bytes of key, zero-padded, as a big-endian number: ordering these numbers
// orders the keys, except that keys equal in them need a full comparison.
uint64_t KeyPrefix(std::string_view key) {
  if (std::endian::native == std::endian::little && key.size() >= 8) {
    uint64_t p;
    std::memcpy(&p, key.data(), 8);
    return __builtin_bswap64(p);
  }
  uint64_t p = 0;
  size_t n = key.size() < 8 ? key.size() : 8;
  for (size_t i = 0; i < n; ++i) p |= uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return p;
}

// Compares keys whose prefixes are equal: only bytes from the ninth on, and the lengths, are
// left to decide. Inline, as the rest is usually a few bytes at most.
int CompareTails(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 8; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::pair<size_t, bool> Fields::Search(std::string_view key) const {
  uint64_t prefix = KeyPrefix(key);
  size_t lo = 0, hi = order_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const Slot& s = order_[mid];
    int c = s.prefix < prefix ? -1 : (s.prefix > prefix ? 1 : 0);
    if (c == 0) c = CompareTails(entries_[s.index].key, key);
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

void Fields::Insert(size_t at, uint64_t prefix, std::string key, Value value) {
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at),
                Slot{prefix, static_cast<uint32_t>(entries_.size())});
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

void Fields::Set(std::string key, Value value) {
  auto [at, found] = Search(key);
  if (found) {
    entries_[order_[at].index].value = std::move(value);
    return;
  }
  uint64_t prefix = KeyPrefix(key);
  Insert(at, prefix, std::move(key), std::move(value));
}

const Value* Fields::Find(std::string_view key) const {
  auto [at, found] = Search(key);
  return found ? &entries_[order_[at].index].value : nullptr;
}

const std::string* Fields::FindText(std::string_view key) const {
  const Value* v = Find(key);
  return v ? std::get_if<std::string>(&v->get()) : nullptr;
}

bool Fields::Erase(std::string_view key) {
  auto [at, found] = Search(key);
  if (!found) return false;
  uint32_t gone = order_[at].index;
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
  entries_.erase(entries_.begin() + gone);
  for (Slot& s : order_) {
    if (s.index > gone) --s.index;
  }
  return true;
}

int Fields::Compare(const Slot& a, const Fields& fa, const Slot& b, const Fields& fb) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return CompareTails(fa.entries_[a.index].key, fb.entries_[b.index].key);
}

// Runs for the process-wide fields of every event: one linear merge of the two key orders
// instead of a search and an insertion per field.
void Fields::MergeUnder(const Fields& lower) {
  size_t ours = order_.size(), theirs = lower.order_.size();
  size_t added = 0;
  for (size_t i = 0, j = 0; j < theirs;) {
    int c = i < ours ? Compare(order_[i], *this, lower.order_[j], lower) : 1;
    if (c < 0) {
      ++i;
    } else {
      if (c > 0) ++added;
      if (c == 0) ++i;
      ++j;
    }
  }
  if (added == 0) return;
  entries_.reserve(entries_.size() + added);
  order_.resize(ours + added);
  // Merge from the back so that every slot moves at most once, in place.
  size_t i = ours, j = theirs, k = ours + added;
  while (j > 0) {
    const Slot& b = lower.order_[j - 1];
    int c = i > 0 ? Compare(order_[i - 1], *this, b, lower) : -1;
    if (c >= 0) {
      order_[--k] = order_[--i];
      if (c == 0) --j;  // ours wins
    } else {
      const Entry& e = lower.entries_[b.index];
      order_[--k] = Slot{b.prefix, static_cast<uint32_t>(entries_.size())};
      entries_.push_back(e);
      --j;
    }
  }
}

void Fields::MergeOver(const Fields& upper) {
  for (const Entry& e : upper.entries_) Set(e.key, e.value);
}

}  // namespace quillbay::o11y
