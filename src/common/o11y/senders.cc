/*
 * Formats events as text or JSON lines and writes them to a sink. Each sender's Add builds the
 * line in the per-thread buffer from LineBuffer, then takes its mutex for one Write, so formatting
 * runs outside the lock. Times go through LocalTm, which caches each thread's last local-time
 * conversion. Colours come from the CRC-32 of the text. MultiSender passes each event, and each
 * Start, Stop and Flush, to its senders in order.
 */
#include "common/o11y/senders.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <climits>
#include <ctime>

#include "common/o11y/crc32.h"
#include "common/o11y/escape.h"

namespace quillbay::o11y {

namespace {

// 256-colour terminal codes that read well on dark and light backgrounds.
constexpr std::array<int, 201> MakePalette() {
  std::array<int, 201> p{};
  size_t n = 0;
  auto range = [&](int from, int to) {
    for (int c = from; c <= to; ++c) p[n++] = c;
  };
  // The seven ranges hold 6+31+25+53+13+1+72 = 201 codes, exactly filling the array, so every
  // index below 201 is set.
  range(9, 14);
  range(21, 51);
  range(63, 87);
  range(92, 144);
  range(146, 158);
  range(59, 59);
  range(160, 231);
  return p;
}
constexpr std::array<int, 201> kPalette = MakePalette();

// localtime_r takes a process-wide lock; events come in bursts within the same second, so each
// thread keeps its last conversion.
struct LocalSecond {
  // INT64_MIN matches no real second, so the first call on each thread always converts.
  int64_t sec = INT64_MIN;
  std::tm tm{};
};

const std::tm& LocalTm(int64_t sec) {
  thread_local LocalSecond cache;
  if (cache.sec != sec) {
    time_t t = static_cast<time_t>(sec);
    localtime_r(&t, &cache.tm);
    cache.sec = sec;
  }
  return cache.tm;
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

bool HiddenInText(std::string_view key) {
  return key == "name" || key == "service" || key == "version" || key == "duration_ms" ||
         key.starts_with("trace.") || key.starts_with("meta.");
}

// A per-thread line buffer: lines are built outside the sender's lock and the buffer's capacity
// is reused by the next event of the thread.
std::string& LineBuffer() {
  thread_local std::string buf;
  // A line over 64 KiB leaves its capacity behind; swapping with an empty string frees it so the
  // thread does not keep that much memory afterwards.
  if (buf.capacity() > 64 * 1024) {
    std::string().swap(buf);  // let go of the memory of a huge line
  }
  buf.clear();
  return buf;
}

}  // namespace

void AppendColoured(std::string& out, std::string_view text, bool colour) {
  if (!colour) {
    out += text;
    return;
  }
  char code[4];
  // Palette codes have at most three digits, so four chars hold any of them.
  auto res = std::to_chars(code, code + sizeof(code), kPalette[Crc32(text) % 201]);
  out += "\33[1;38;5;";
  out.append(code, res.ptr);
  out += 'm';
  out += text;
  out += "\33[0m";
}

void AppendTextLine(std::string& out, const Event& ev, bool colour) {
  using std::chrono::floor;
  using std::chrono::seconds;
  const std::tm& tm = LocalTm(floor<seconds>(ev.timestamp).time_since_epoch().count());
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  out += ' ';

  // A remote caller may send a trace id of any length: show a short one whole.
  std::string_view mark = "unkwn";
  if (const std::string* id = ev.fields.FindText("trace.trace_id")) {
    mark = *id;
    // Longer ids keep only their last five characters; a trace id that is not text keeps the
    // "unkwn" mark.
    if (mark.size() > 5) mark.remove_prefix(mark.size() - 5);
  }
  AppendColoured(out, mark, colour);
  out += ' ';

  double ms = 0;
  if (const Value* d = ev.fields.Find("duration_ms")) {
    if (auto* f = std::get_if<double>(&d->get())) ms = *f;
    if (auto* i = std::get_if<int64_t>(&d->get())) ms = static_cast<double>(*i);
  }
  char num[64];
  // Fixed notation of a very large double needs more than 64 chars (1e300 has 301 integer digits),
  // so to_chars then fails and fmt formats it instead.
  auto res = std::to_chars(num, num + sizeof(num), ms, std::chars_format::fixed, 3);
  if (res.ec == std::errc()) {
    out.append(num, res.ptr);
  } else {  // a huge value (a trace field from a caller can be anything)
    fmt::format_to(std::back_inserter(out), "{:.3f}", ms);
  }
  out += "ms ";

  const Value* name = ev.fields.Find("name");
  if (const std::string* text = name ? std::get_if<std::string>(&name->get()) : nullptr) {
    AppendColoured(out, *text, colour);
  } else {
    // A non-text name is shown in its value's ToString form, and a missing one in that of an empty
    // Value.
    AppendColoured(out, (name ? *name : Value()).ToString(), colour);
  }

  for (const auto& [key, value] : ev.fields) {
    if (HiddenInText(key)) continue;
    out += ' ';
    if (colour && key == "error") {
      out += "\33[1;37;41merror\33[0m";
    } else {
      out += key;
    }
    out += '=';
    value.AppendTo(out);
  }
  out += '\n';
}

void AppendRfc3339(std::string& out, Time t) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto sec = floor<seconds>(t);
  // Flooring to whole seconds first keeps ns between 0 and 999999999, also for times before the
  // epoch.
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t - sec).count();
  const std::tm& tm = LocalTm(sec.time_since_epoch().count());
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    char frac[10];
    fmt::format_to_n(frac, sizeof(frac), "{:09d}", ns);
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  // tm_gmtoff is in seconds east of UTC: 7200 becomes "+02:00" and -19800 becomes "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 3600));
  out += ':';
  Append2(out, static_cast<int>(off / 60 % 60));
}

void AppendJsonLine(std::string& out, const Event& ev) {
  out += "{\"data\":";
  AppendJsonObject(out, ev.fields);
  if (ev.sample_rate != 1) {
    fmt::format_to(std::back_inserter(out), ",\"samplerate\":{}", ev.sample_rate);
  }
  out += ",\"time\":\"";
  AppendRfc3339(out, ev.timestamp);
  out += '"';
  if (!ev.dataset.empty()) {
    out += ",\"dataset\":";
    AppendJsonString(out, ev.dataset);
  }
  out += "}\n";
}

void TextSender::Add(const Event& event) {
  std::string& line = LineBuffer();
  AppendTextLine(line, event, colour_);
  // The lock is taken only once the line is complete, so formatting never holds other threads
  // back.
  MutexLock lock(mu_);
  (void)w_->Write(line);  // a failed line is lost; there is nowhere to report it
}

void JsonSender::Add(const Event& event) {
  std::string& line = LineBuffer();
  AppendJsonLine(line, event);
  MutexLock lock(mu_);
  (void)w_->Write(line);
}

Error MultiSender::Start() {
  if (senders_.empty()) return Error::New("no senders configured");
  for (auto& s : senders_) {
    // Senders after the failing one are not started.
    if (Error err = s->Start()) return err;
  }
  return Error();
}

Error MultiSender::Stop() {
  Error last;
  for (auto& s : senders_) {
    // An error does not stop the loop; every sender is still stopped and only the last error is
    // kept.
    if (Error err = s->Stop()) last = err;
  }
  return last;
}

Error MultiSender::Flush() {
  Error last;
  for (auto& s : senders_) {
    if (Error err = s->Flush()) last = err;
  }
  return last;
}

void MultiSender::Add(const Event& event) {
  for (auto& s : senders_) s->Add(event);
}

}  // namespace quillbay::o11y
