/*
 * Appends to a log file, moves it aside under a timestamped name when a write would push it past
 * max_size, and maintains the rotated copies from a background thread. Write, Rotate and Close
 * serialize on mu_. Rotation renames the current file, opens a fresh one through OpenNew, then
 * ScheduleMill sets a pending flag under mill_mu_ and starts or wakes the mill thread. Depending
 * on the options, the mill lists the directory, parses timestamps from matching names, deletes
 * files beyond max_backups or max_age, and gzips the rest. Close finishes pending mill work, then
 * stops and joins the thread.
 */
#include "common/o11y/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace quillbay::o11y {

namespace {

// Serves as a shape for rotated timestamps: a digit here matches any digit, every other character
// must match exactly, and its length is the required length.
constexpr std::string_view kTimeFormatExample = "2006-01-02T15-04-05.000";

std::string SysError(std::string_view what, std::string_view path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

struct PathParts {
  std::string dir;     // "." when the path has no directory
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log", or empty
};

// For example, "/var/log/app.log" gives dir "/var/log", prefix "app-" and ext ".log", and "/x.log"
// keeps dir "/". Only the last dot of the file name counts, so "a.b.log" gives prefix "a.b-", and
// a name without a dot gets an empty ext.
PathParts SplitPath(std::string_view path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string_view file = path;
  std::string_view dir = ".";
  if (slash != std::string_view::npos) {
    dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    file = path.substr(slash + 1);
  }
  p.dir.assign(dir);
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) {
    p.ext = std::string(file.substr(dot));
    file = file.substr(0, dot);
  }
  p.prefix.reserve(file.size() + 1);
  p.prefix.append(file).push_back('-');
  return p;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  if (dir != "/") out += dir;
  out += '/';
  out += name;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0755 for the directories created.
Error MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Error();
  struct stat st;
  // An existing path that is not a directory is reported, not replaced.
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Errorf("{} is not a directory", dir);
  }
  // Parents are created first by recursing on the part before the last slash. EEXIST is accepted,
  // as the directory may appear between the stat and the mkdir.
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::New(SysError("can't make directories for new logfile:", dir));
  }
  return Error();
}

Error WriteAll(int fd, std::string_view data) {
  // Loops because write may take fewer bytes than asked. EINTR retries without losing the bytes
  // already written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Reads "2024-05-01T10-20-30.000" (UTC) or reports false.
bool ParseRotatedTime(std::string_view s, Time* out) {
  // Length and character classes are checked before any digit is read, so num below only ever sees
  // digits.
  if (s.size() != kTimeFormatExample.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = kTimeFormatExample[i];
    bool digit = want >= '0' && want <= '9';
    if (digit ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm reads the fields as UTC, matching the gmtime_r in RotatedName. A rotated name therefore
  // parses back to its time to the millisecond.
  time_t secs = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// gzips src into dst (through a temporary name, so a half-written dst never counts as a
// rotated file), giving dst the mode and owner of src, then removes src.
Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::New(SysError("failed to open log file", src));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return Error::New(SysError("failed to stat log file", src));
  }
  std::string tmp = dst + ".tmp";
  // Created with the permission bits of src. The fchmod after it reapplies them, because the umask
  // may have narrowed the mode given to open.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return Error::New(SysError("failed to open compressed log file", tmp));
  }
  (void)::fchmod(out, st.st_mode & 07777);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Best effort: only root can give files away. (A cast to void does not silence the unused
    // result that fortified builds declare.)
  }

  z_stream zs{};
  Error err;
  // In zlib, windowBits 15 + 16 asks for a 32K window with a gzip header and trailer instead of a
  // zlib wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    err = Error::New("deflateInit2 failed");
  }
  constexpr size_t kChunk = 64 * 1024;
  auto ibuf = std::make_unique<unsigned char[]>(kChunk);
  auto obuf = std::make_unique<unsigned char[]>(kChunk);
  bool done = static_cast<bool>(err);
  while (!done) {
    ssize_t n = ::read(in, ibuf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::New(SysError("failed to read log file", src));
      break;
    }
    // A read of zero bytes signals end of input. It switches deflate to Z_FINISH, which flushes
    // the rest and writes the gzip trailer.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf.get();
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    // deflate is called again while it fills the whole output buffer, since a full buffer means
    // more output may be pending.
    do {
      zs.next_out = obuf.get();
      zs.avail_out = kChunk;
      rc = deflate(&zs, flush);
      size_t have = kChunk - zs.avail_out;
      if (Error werr = WriteAll(out, std::string_view(reinterpret_cast<char*>(obuf.get()), have))) {
        err = werr;
        break;
      }
    } while (zs.avail_out == 0);
    if (err) break;
    done = rc == Z_STREAM_END;
  }
  deflateEnd(&zs);
  ::close(in);
  if (::close(out) != 0 && !err) err = Error::New(SysError("failed to close", tmp));
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = Error::New(SysError("failed to rename", tmp));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // src is deleted last, so a failure at any earlier step leaves the uncompressed file for the
  // next mill pass.
  if (::unlink(src.c_str()) != 0) return Error::New(SysError("failed to delete", src));
  return Error();
}

struct Rotated {
  std::string name;  // file name in the directory
  Time time;
  bool compressed;
};

}  // namespace

std::string RotatedName(std::string_view path, Time t) {
  PathParts p = SplitPath(path);
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Negative times round toward the earlier second so millis stays in 0..999. For ms = -1, secs is
  // (-1 - 999) / 1000 = -1 and millis is 999.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", p.prefix,
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, millis, p.ext);
  return path.find('/') == std::string_view::npos ? name : JoinPath(p.dir, name);
}

RotatingFile::RotatingFile(LogFileOptions options) : opts_(std::move(options)) {}

RotatingFile::~RotatingFile() { (void)Close(); }

Error RotatingFile::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (closed_) return Error::New("log file is closed");
  // A single write larger than max_size is refused outright, since no rotation could make it fit.
  if (static_cast<int64_t>(data.size()) > opts_.max_size) {
    return Errorf("write length {} exceeds maximum file size {}", data.size(), opts_.max_size);
  }
  // The file is opened on the first write, not in the constructor. A failed open or rotation
  // leaves fd_ at -1, so the next write tries again.
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(data.size())) return err;
  }
  // Rotation comes before the write, so the file never grows past max_size. With max_size 100,
  // size_ 90 and 20 bytes to write, the 20 bytes start a fresh file.
  if (size_ + static_cast<int64_t>(data.size()) > opts_.max_size) {
    if (Error err = RotateLocked()) return err;
  }
  Error err = WriteAll(fd_, data);
  // Count what reached the file even on error: size_ must not fall behind the real size.
  struct stat st;
  if (err && ::fstat(fd_, &st) == 0) {
    size_ = st.st_size;
  } else if (!err) {
    size_ += static_cast<int64_t>(data.size());
  }
  return err;
}

Error RotatingFile::Rotate() {
  MutexLock lock(mu_);
  if (closed_) return Error::New("log file is closed");
  return RotateLocked();
}

Error RotatingFile::Close() {
  // mill_ is moved out while mu_ is held, so later calls see no thread. The join happens only
  // after mu_ is released.
  std::thread mill;
  {
    MutexLock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mill = std::move(mill_);
  }
  if (mill.joinable()) {
    {
      MutexLock lock(mill_mu_);
      // mill_stop_ is set under mill_mu_ so the wait in MillLoop cannot miss it. Work already
      // pending is still done before the thread exits.
      mill_stop_ = true;
    }
    mill_cv_.NotifyAll();
    mill.join();
  }
  return Error();
}

Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  ScheduleMill();  // a previous run may have left rotated files to compress or prune
  struct stat st;
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error::New(SysError("error getting log file info:", opts_.path));
  }
  if (st.st_size + static_cast<int64_t>(write_len) > opts_.max_size) return RotateLocked();
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // cannot append: move it aside and start anew
  fd_ = fd;
  size_ = st.st_size;
  return Error();
}

Error RotatingFile::OpenNew() {
  PathParts parts = SplitPath(opts_.path);
  if (Error err = MakeDirs(parts.dir)) return err;
  mode_t mode = 0600;
  struct stat st;
  bool replacing = ::stat(opts_.path.c_str(), &st) == 0;
  if (replacing) {
    // The file that replaces a rotated one keeps its mode and owner.
    mode = st.st_mode & 07777;
    Time t = opts_.clock->Now();
    std::string backup = RotatedName(opts_.path, t);
    // Two rotations within one millisecond must not overwrite each other.
    while (Exists(backup) || Exists(backup + ".gz")) {
      t += std::chrono::milliseconds(1);
      backup = RotatedName(opts_.path, t);
    }
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
      return Error::New(SysError("can't rename log file:", opts_.path));
    }
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Error::New(SysError("can't open new logfile:", opts_.path));
  if (replacing) {
    (void)::fchmod(fd, mode);  // not narrowed by the umask
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Best effort: only root can give files away.
    }
  }
  fd_ = fd;
  size_ = 0;
  return Error();
}

Error RotatingFile::RotateLocked() {
  // Callers hold mu_. fd_ is cleared before OpenNew, so a failed rotation leaves no descriptor and
  // the next Write reopens through OpenExistingOrNew.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  ScheduleMill();
  return Error();
}

void RotatingFile::ScheduleMill() {
  // With no backup limit, no age limit and no compression there is nothing to maintain, and no
  // thread is started.
  if (opts_.max_backups <= 0 && opts_.max_age <= Duration::zero() && !opts_.compress) return;
  {
    MutexLock lock(mill_mu_);
    mill_pending_ = true;
  }
  // Every caller holds mu_, so starting mill_ here cannot race with Close moving it out.
  if (!mill_.joinable()) {
    mill_ = std::thread([this] { MillLoop(); });
  } else {
    mill_cv_.NotifyOne();
  }
}

void RotatingFile::MillLoop() {
  MutexLock lock(mill_mu_);
  for (;;) {
    while (!mill_pending_ && !mill_stop_) mill_cv_.Wait(mill_mu_);
    if (mill_pending_) {  // pending work is done before stopping
      mill_pending_ = false;
      // mill_mu_ is dropped during MillOnce so ScheduleMill and Close do not wait on directory
      // work. A request arriving meanwhile sets mill_pending_ again and causes one more pass.
      lock.Unlock();
      MillOnce();
      lock.Lock();
      continue;
    }
    return;
  }
}

// Errors are dropped: the mill has nowhere to report them but the log it maintains, and a file
// left uncompressed or unpruned is retried at the next rotation.
void RotatingFile::MillOnce() {
  PathParts parts = SplitPath(opts_.path);
  std::vector<Rotated> files;
  DIR* dir = ::opendir(parts.dir.c_str());
  if (!dir) return;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    // The live file, e.g. "app.log", lacks the "app-" prefix and is skipped here. Temporary
    // ".gz.tmp" names fail both suffix tests below.
    if (!name.starts_with(parts.prefix)) continue;
    std::string_view rest = name.substr(parts.prefix.size());
    bool compressed = false;
    // ".gz" is tested first because, when ext is empty, every name also ends with ext.
    if (std::string gz = parts.ext + ".gz"; rest.ends_with(gz)) {
      compressed = true;
      rest.remove_suffix(gz.size());
    } else if (rest.ends_with(parts.ext)) {
      rest.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    Time t;
    if (ParseRotatedTime(rest, &t)) files.push_back(Rotated{std::string(name), t, compressed});
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;  // newest first
  });

  std::vector<Rotated> keep;
  std::vector<Rotated> remove;
  if (opts_.max_backups > 0) {
    // A file and its compressed copy (a compression cut short) count as one.
    std::set<std::string> seen;
    for (auto& f : files) {
      // Stripping ".gz" makes a file and its compressed copy share one key. Once the count of
      // distinct keys passes max_backups, each further file is removed, so max_backups 2 keeps the
      // two newest timestamps.
      std::string base = f.compressed ? f.name.substr(0, f.name.size() - 3) : f.name;
      seen.insert(base);
      (static_cast<int>(seen.size()) > opts_.max_backups ? remove : keep).push_back(f);
    }
  } else {
    keep = files;
  }
  if (opts_.max_age > Duration::zero()) {
    // Age comes from the timestamp in the name, not from the file's modification time.
    Time cutoff = opts_.clock->Now() - opts_.max_age;
    std::vector<Rotated> young;
    for (auto& f : keep) (f.time < cutoff ? remove : young).push_back(f);
    keep.swap(young);
  }
  for (const auto& f : remove) ::unlink(JoinPath(parts.dir, f.name).c_str());
  if (opts_.compress) {
    for (const auto& f : keep) {
      if (f.compressed) continue;
      std::string src = JoinPath(parts.dir, f.name);
      (void)CompressFile(src, src + ".gz");
    }
  }
}

}  // namespace quillbay::o11y
