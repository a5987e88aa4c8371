// Exec credential plugins: a command prints an ExecCredential whose status holds a token or a
// client certificate, maybe with the time it expires.
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/mutex.h"
#include "common/wakeup.h"
#include "kube/credentials_internal.h"
#include "kube/timestamp.h"

namespace quillbay::k8s::internal {

namespace {

using nlohmann::json;

// Parses the n characters at pos as one base-10 int and fails unless from_chars uses all n of
// them. The bounds check comes first, so no text past the end is read; "2a" with n=2 fails rather
// than giving 2.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, v);
  if (ec != std::errc() || end != s.data() + pos + n) return false;
  *out = v;
  return true;
}

// A credential the plugin gave, and until when it holds.
struct Cached {
  Credentials credentials;
  // Empty when the plugin gave no expirationTimestamp: Get then reuses the credential until
  // Invalidate drops it.
  std::optional<Time> expires;
};

// Credential source backed by a plugin command. Get serves a cached credential until its expiry
// and otherwise runs the plugin through runner_, letting only one run happen at a time. Invalidate
// forgets the cached credential.
class ExecSource final : public CredentialSource {
 public:
  // base is the starting point of every result: the plugin's token or certificate is laid over it.
  // clock is held by reference and must outlive the source.
  ExecSource(ExecPlugin plugin, ExecRunner runner, Clock& clock, Credentials base)
      : plugin_(std::move(plugin)),
        runner_(std::move(runner)),
        clock_(clock),
        base_(std::move(base)) {}

  // One run at a time: requests that find a run in progress wait for its result, or for their
  // own context's end, rather than start another.
  Result<Credentials> Get(const Context& ctx) override {
    std::unique_ptr<OnContextEnd> wake;  // armed once this call has to wait; outlives the lock
    MutexLock lock(mu_);
    for (;;) {
      // A cached credential is served only while now is strictly before its expiry, so at the
      // expiry instant itself a new run starts.
      if (cached_ && (!cached_->expires || clock_.Now() < *cached_->expires)) {
        return cached_->credentials;
      }
      // No usable cache and no run in progress: this call becomes the one that runs the plugin.
      if (!running_) break;
      // A waiter whose own context has ended gives up with that error; the run it was waiting on
      // goes on for the others.
      if (Error err = ctx.Err()) return Wrap(err, "getting credentials");
      if (!wake) {
        lock.Unlock();  // the callback takes mu_, and runs at once when ctx has ended
        wake = std::make_unique<OnContextEnd>(ctx, [this] {
          MutexLock guard(mu_);
          changed_.NotifyAll();
        });
        lock.Lock();
        // The lock was let go while arming, so a run may have finished in between: the state is
        // checked again from the top before any wait.
        continue;
      }
      // Wait releases mu_ and wakes either when a run ends or when this call's context ends,
      // through the callback above.
      changed_.Wait(mu_);
    }
    // The stale entry is dropped before the run, so a failed run leaves nothing cached and the
    // next Get starts a fresh run.
    cached_.reset();
    running_ = true;
    // The plugin runs without the lock, so waiters and Invalidate are not held up for as long as
    // the command takes.
    lock.Unlock();
    Result<Cached> fresh = Run(ctx);
    lock.Lock();
    running_ = false;
    // Every waiter is woken on success and on failure alike. After a failure they find no cache
    // and no run, and one of them starts its own run.
    changed_.NotifyAll();
    // Errors are not cached: each later Get tries the plugin again.
    if (!fresh) return Wrap(fresh.error(), "getting credentials");
    cached_ = std::move(*fresh);
    return cached_->credentials;
  }

  void Invalidate() override {
    MutexLock lock(mu_);
    cached_.reset();
  }

 private:
  Error OutputError(std::string_view what) const {
    return Errorf("exec plugin \"{}\": {}", plugin_.command, what);
  }

  // argv is the command followed by its args. When plugin_.env names the same variable twice, the
  // later value wins. KUBERNETES_EXEC_INFO is set last, so it replaces any entry of that name.
  Result<Cached> Run(const Context& ctx) {
    std::vector<std::string> argv;
    argv.push_back(plugin_.command);
    argv.insert(argv.end(), plugin_.args.begin(), plugin_.args.end());
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : plugin_.env) env[name] = value;
    env["KUBERNETES_EXEC_INFO"] = plugin_.exec_info;

    Result<std::string> out = runner_(ctx, argv, env);
    if (!out) {
      // The install hint goes after a blank line, and only when the command could not be found and
      // a hint is configured.
      if (Is(out.error(), ExecNotFound()) && !plugin_.install_hint.empty()) {
        return Errorf("{}\n\n{}", out.error().Message(), plugin_.install_hint);
      }
      return out.error();
    }
    return Decode(*out);
  }

  // The output may hold the credential: no error quotes it.
  Result<Cached> Decode(const std::string& out) const {
    json doc;
    try {
      doc = json::parse(out);
    } catch (const json::parse_error& e) {
      // Only the byte offset is reported, so the message quotes none of the output.
      return OutputError(fmt::format("decoding stdout: invalid JSON at byte {}", e.byte));
    }
    if (!doc.is_object()) return OutputError("decoding stdout: not a JSON object");
    // An absent or null member reads as "", and a member of another type as nullopt. So {"kind":
    // null} is reported as a missing Kind, while {"kind": 5} is reported as not text.
    auto text = [](const json& obj, const char* key) -> std::optional<std::string> {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> kind = text(doc, "kind");
    std::optional<std::string> version = text(doc, "apiVersion");
    if (!kind || !version) return OutputError("decoding stdout: kind and apiVersion must be text");
    if (kind->empty()) return OutputError("decoding stdout: Object 'Kind' is missing");
    if (*kind != "ExecCredential") {
      return OutputError(fmt::format("decoding stdout: kind \"{}\" is not ExecCredential", *kind));
    }
    // The version must equal the configured one exactly. An absent apiVersion reads as "" and is
    // refused unless the configured version is also empty.
    if (*version != plugin_.api_version) {
      return OutputError(
          fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                      plugin_.api_version, *version));
    }
    auto status_it = doc.find("status");
    if (status_it == doc.end() || status_it->is_null()) {
      return OutputError("exec plugin didn't return a status field");
    }
    const json& status = *status_it;
    if (!status.is_object()) return OutputError("decoding stdout: status must be an object");
    std::optional<std::string> token = text(status, "token");
    std::optional<std::string> cert = text(status, "clientCertificateData");
    std::optional<std::string> key = text(status, "clientKeyData");
    std::optional<std::string> expiry = text(status, "expirationTimestamp");
    if (!token || !cert || !key || !expiry) {
      return OutputError("decoding stdout: status fields must be text");
    }
    // A token, a cert/key pair, or both may come back; a result with neither is refused.
    if (token->empty() && cert->empty() && key->empty()) {
      return OutputError("exec plugin didn't return a token or cert/key pair");
    }
    // Certificate and key go together: cert "abc" with an empty key is refused.
    if (cert->empty() != key->empty()) {
      return OutputError("exec plugin returned only certificate or key, not both");
    }
    Cached result;
    if (!expiry->empty()) {
      // A past expiry is accepted: this call still gets the credential, and the next Get finds it
      // expired and runs the plugin again.
      result.expires = ParseRfc3339(*expiry);
      if (!result.expires) {
        return OutputError(
            fmt::format("decoding stdout: expirationTimestamp \"{}\" is not RFC 3339", *expiry));
      }
    }
    // Fields that the plugin leaves empty keep base_'s values. A non-empty token replaces
    // bearer_token, and a cert/key pair replaces both PEM fields.
    result.credentials = base_;
    if (!token->empty()) result.credentials.bearer_token = secret::String(std::move(*token));
    if (!cert->empty()) {
      result.credentials.client_cert_pem = std::move(*cert);
      result.credentials.client_key_pem = secret::String(std::move(*key));
    }
    return result;
  }

  const ExecPlugin plugin_;
  const ExecRunner runner_;
  Clock& clock_;
  const Credentials base_;
  Mutex mu_;
  CondVar changed_;  // signalled when a run ends or a waiter's context does
  std::optional<Cached> cached_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a plugin run is in progress
};

}  // namespace

std::shared_ptr<CredentialSource> ExecCredentials(ExecPlugin plugin, ExecRunner runner,
                                                  Clock& clock, Credentials base) {
  return std::make_shared<ExecSource>(std::move(plugin), std::move(runner), clock, std::move(base));
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|±hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest accepted form: 19 for the date and time plus "Z". The size
  // check comes before s[4], so no index below 20 is out of range, and s[19] below is in range.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  Duration frac{0};
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 1000000000;
    int64_t ns = 0;
    // Up to nine fraction digits count and any further digits are skipped, so the value is
    // truncated. For example, ".5" gives 500000000 ns, and ".1234567891" gives 123456789 ns.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        ns += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    // A dot with no digits after it is refused.
    if (pos == start) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  // A zone is required after the seconds or the fraction.
  if (pos >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // The zone must be exactly "±hh:mm" with hh ≤ 23 and mm ≤ 59; Digits checks the bounds of each
    // pair.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC, so "10:00:00+02:00" is 08:00 UTC and "-05:00"
    // adds five hours.
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone is refused.
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  // date.ok() refuses dates like 2023-02-30. A leap second of 60 is accepted and rolls into the
  // next minute, so 23:59:60Z becomes midnight of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::sys_seconds secs = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                        std::chrono::minutes(minute) +
                                        std::chrono::seconds(second) - offset;
  // Time counts nanoseconds: years before 1678 or after 2261 do not fit (a valid text all the
  // same, so nothing rather than an overflow).
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(Time::max().time_since_epoch());
  constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(Time::min().time_since_epoch());
  // The strict comparisons leave at least one second of margin, so adding frac (always under 1 s)
  // cannot pass Time's range.
  if (secs.time_since_epoch() >= kLast || secs.time_since_epoch() <= kFirst) return std::nullopt;
  return std::chrono::time_point_cast<Time::duration>(secs) + frac;
}

}  // namespace quillbay::k8s::internal

namespace quillbay::k8s {

// Public name for internal::ParseRfc3339, with the same rules.
std::optional<Time> ParseTimestamp(std::string_view text) { return internal::ParseRfc3339(text); }

}  // namespace quillbay::k8s
