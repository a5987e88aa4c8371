// Events of the tracing layer: a small set of named fields walked in key order, plus the
// timestamp, sample rate and dataset of the event.
//
// Events are built and rendered on every span end, so fields live in two flat vectors rather
// than a map: no allocation per field beyond its own texts, binary search for lookups, and the
// renderers walk them in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/o11y/o11y.h"

namespace quillbay::o11y {

// Writes message and a line feed to standard error and aborts. For programming errors that the
// design declares fatal (a key with "-", a metric field of the wrong kind).
[[noreturn]] void Fatal(std::string_view message);

// Fatal(`key "<key>" cannot contain '-'`).
[[noreturn]] void FatalBadKey(std::string_view key);

// Stops the process with FatalBadKey when key contains "-". Keys come from our own code, so a
// bad one is a bug to be caught in the first test run, not an outside input.
inline void MustValidateKey(std::string_view key) {
  if (key.find('-') != std::string_view::npos) [[unlikely]] {
    FatalBadKey(key);
  }
}

// Named values of one event, walked in ascending byte order of their keys. Entries stay where
// they were added and a separate small index keeps the order, so adding a field moves a few
// bytes of index rather than whole entries.
class Fields {
 public:
  struct Entry {
    std::string key;
    Value value;
  };

  // A place in the key order: the entry's index, and its first eight key bytes as a big-endian
  // number, which settles nearly every comparison without touching the key itself.
  struct Slot {
    uint64_t prefix;
    uint32_t index;
  };

  // Walks the entries in key order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return (*entries_)[pos_->index]; }
    pointer operator->() const { return &(*entries_)[pos_->index]; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }

   private:
    friend class Fields;
    const_iterator(const std::vector<Entry>* entries, const Slot* pos)
        : entries_(entries), pos_(pos) {}
    const std::vector<Entry>* entries_ = nullptr;
    const Slot* pos_ = nullptr;
  };

  void reserve(size_t n) {
    entries_.reserve(n);
    order_.reserve(n);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return const_iterator(&entries_, order_.data()); }
  const_iterator end() const { return const_iterator(&entries_, order_.data() + order_.size()); }

  // Sets key to value, replacing what was there.
  void Set(std::string key, Value value);
  // The value of key, or nullptr.
  const Value* Find(std::string_view key) const;
  // The value of key when it is a text, else nullptr.
  const std::string* FindText(std::string_view key) const;
  // Removes key; true when it was there.
  bool Erase(std::string_view key);
  // Adds the entries of lower whose keys are not here (this side wins).
  void MergeUnder(const Fields& lower);
  // Sets every entry of upper (upper wins).
  void MergeOver(const Fields& upper);

 private:
  // The position in order_ where key is or would go, and whether it is there.
  std::pair<size_t, bool> Search(std::string_view key) const;
  void Insert(size_t at, uint64_t prefix, std::string key, Value value);
  static int Compare(const Slot& a, const Fields& fa, const Slot& b, const Fields& fb);

  std::vector<Entry> entries_;  // in the order they were added
  std::vector<Slot> order_;     // one per entry, by ascending key
};

inline constexpr std::string_view kUnknownDataset = "unknown_dataset";

// One event as the senders see it.
struct Event {
  Fields fields;
  Time timestamp{};  // the start of the span
  uint32_t sample_rate = 1;
  std::string dataset{kUnknownDataset};
};

}  // namespace quillbay::o11y
