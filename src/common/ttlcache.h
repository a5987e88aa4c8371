// A map whose entries expire a fixed time after they were set. Reads never extend an entry's
// life. Expired entries are invisible at once and are removed by a background loop that runs
// every cleanup interval on the cache's Clock (so tests drive it with a SimulatedClock).
#pragma once

#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/mutex.h"

namespace quillbay {

template <typename K, typename V, typename Hash = std::hash<K>>
class TTLCache {
 public:
  // Entries live for ttl; the loop removes expired ones every cleanup_interval (> 0). clock
  // must outlive the cache.
  TTLCache(Duration ttl, Duration cleanup_interval, Clock& clock = Clock::Real())
      : ttl_(ttl), interval_(cleanup_interval), clock_(clock) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_loop_ = std::move(cancel);
    loop_ = std::thread([this, ctx = std::move(ctx)] {
      while (!SleepFor(ctx, interval_, clock_)) RemoveExpired();
    });
  }
  // Stops the loop.
  ~TTLCache() { Stop(); }
  TTLCache(const TTLCache&) = delete;
  TTLCache& operator=(const TTLCache&) = delete;

  // A copy of the value under key, or nothing when it is absent or expired.
  std::optional<V> Get(const K& key) const {
    const MonoTime now = clock_.Monotonic();
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
    return it->second.value;
  }

  // Stores value under key, replacing any entry there; it expires ttl (by default the cache's)
  // from now.
  void Set(K key, V value) { Set(std::move(key), std::move(value), ttl_); }
  void Set(K key, V value, Duration ttl) {
    const MonoTime expires = clock_.Monotonic() + ttl;
    MutexLock lock(mu_);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
  }

  // Removes the entry under key, if any.
  void Delete(const K& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

  // Number of entries held, including expired ones the loop has not removed yet.
  size_t Len() const {
    MutexLock lock(mu_);
    return entries_.size();
  }

  // Ends the loop and joins its thread; expired entries then stay until overwritten or
  // deleted, but remain invisible to Get. Idempotent; safe from any thread but the loop's.
  void Stop() {
    MutexLock lock(stop_mu_);
    if (!loop_.joinable()) return;
    stop_loop_();
    loop_.join();
  }

 private:
  struct Entry {
    V value;
    MonoTime expires;  // a wall-clock step must not expire or revive entries
  };

  void RemoveExpired() {
    const MonoTime now = clock_.Monotonic();
    MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.expires; });
  }

  const Duration ttl_;
  const Duration interval_;
  Clock& clock_;

  mutable Mutex mu_;
  std::unordered_map<K, Entry, Hash> entries_ GUARDED_BY(mu_);

  Mutex stop_mu_;
  CancelFunc stop_loop_ GUARDED_BY(stop_mu_);  // set before the loop starts
  std::thread loop_ GUARDED_BY(stop_mu_);
};

}  // namespace quillbay
