/*
 * Recognises a log's rotated files by the stamp in their names, deletes those past the count or
 * age limit and gzips the others. A pass reads the directory into a list sorted newest first, then
 * walks it, and a backup's position in the list decides whether the count limit removes it. After
 * the directory is opened, its files are reached by name relative to that descriptor, so a pass
 * stays in one directory even if the path is renamed meanwhile. The stamp functions work in UTC
 * milliseconds, and names that do not parse exactly are left alone.
 */
#include "vesh/runtime/logger/internal/rotated_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"

namespace logger::internal {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMillisPerDay = 24LL * 60 * 60 * 1000;
constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTempSuffix = ".gz.tmp";
// "2019-03-07T14-05-09.123"
constexpr std::size_t kStampLength = 23;

// Reads exactly n digits, with no sign or blank accepted. The caller guarantees that s reaches pos
// + n: parseStamp has checked the full length by then.
bool readDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A rotated file and its compressed form count as one backup.
struct Backup {
  std::string name;  // without ".gz"
  std::int64_t unixMillis = 0;
  // Both flags are set when the original and its .gz lie side by side, as after a compression
  // whose last unlink failed.
  bool plain = false;
  bool gzipped = false;
};

std::vector<Backup> listBackups(DIR* dir, const LogFileName& log) {
  std::map<std::string, Backup> byName;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto rotated = parseRotatedName(log, name);
    if (!rotated) continue;
    struct stat st;
    // Looks at the entry itself, not at a link's target. A file that has gone since readdir
    // returned it is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    // "plugin-2019-03-07T14-05-09.123.log" and the same name with ".gz" share one key here,
    // whichever readdir returns first.
    std::string base(rotated->gzipped ? name.substr(0, name.size() - kGz.size()) : name);
    Backup& b = byName[base];
    b.name = base;
    b.unixMillis = rotated->unixMillis;
    (rotated->gzipped ? b.gzipped : b.plain) = true;
  }
  std::vector<Backup> backups;
  for (auto& [name, b] : byName) backups.push_back(std::move(b));
  // Newest first: cleanUpRotated takes an element's index as the number of newer backups.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.unixMillis != b.unixMillis ? a.unixMillis > b.unixMillis : a.name > b.name;
  });
  return backups;
}

// Also deletes a temporary file left by an interrupted compression. parseRotatedName does not
// match such a name, so it is found only through its backup. Results are ignored, since a .gz or
// plain file that remains is listed again by the next pass.
void removeBackup(int dirFd, const Backup& b) {
  if (b.plain) ::unlinkat(dirFd, b.name.c_str(), 0);
  if (b.gzipped) ::unlinkat(dirFd, (b.name + std::string(kGz)).c_str(), 0);
  ::unlinkat(dirFd, (b.name + std::string(kTempSuffix)).c_str(), 0);
}

// Gives `fd` the owner, group and permission bits in `st`. A process that may
// not give files away keeps the file uncompressed rather than let a copy of
// the data end up under another owner.
base::Error copyOwnerAndMode(int fd, const struct stat& st, const std::string& name) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return base::ErrnoError("stat " + name, errno);
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    return base::ErrnoError("chown " + name, errno);
  }
  // Comes after the chown: the file was created with 0600, and wider bits are given only once
  // owner and group are right.
  if (::fchmod(fd, st.st_mode & 0777) != 0) return base::ErrnoError("chmod " + name, errno);
  return {};
}

base::Error writeGzip(int dirFd, int inFd, const struct stat& st, const std::string& temp,
                      const std::stop_token& stop) {
  // O_TRUNC reuses a temporary file left by an earlier pass, and O_NOFOLLOW refuses to write
  // through a link of that name.
  base::UniqueFd out(
      ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::ErrnoError("create " + temp, errno);
  // Done before gzipFd, so that no log data is written to a file with the wrong owner.
  if (auto err = copyOwnerAndMode(out.get(), st, temp)) return err;
  if (auto err = gzipFd(inFd, out.get(), stop)) return err;
  // The .gz replaces the original only once its bytes are on disk.
  if (::fsync(out.get()) != 0) return base::ErrnoError("sync " + temp, errno);
  return out.Close(temp);
}

}  // namespace

// Only the last dot of the last path component starts the extension: "/var/log.d/plugin" has none,
// and "a.b.log" gives stem "a.b" and ext ".log".
LogFileName splitLogFileName(std::string_view path) {
  LogFileName out;
  std::string_view base = path;
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    // A slash at position 0 is kept as the directory "/", since an empty dir would mean the
    // working directory.
    out.dir = std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    base = path.substr(slash + 1);
  }
  const auto dot = base.rfind('.');
  out.stem = std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
  out.ext = std::string(dot == std::string_view::npos ? std::string_view() : base.substr(dot));
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string formatStamp(std::int64_t unixMillis) {
  const chr::sys_time<chr::milliseconds> t{chr::milliseconds(unixMillis)};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: -1
  // gives day -1 and 23:59:59.999, so "1969-12-31T23-59-59.999".
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::optional<std::int64_t> parseStamp(std::string_view s) {
  // Every fixed index below relies on this length check.
  if (s.size() != kStampLength) return std::nullopt;
  constexpr std::string_view seps = "--T--.";
  constexpr std::size_t sepAt[] = {4, 7, 10, 13, 16, 19};
  for (std::size_t i = 0; i < seps.size(); ++i) {
    if (s[sepAt[i]] != seps[i]) return std::nullopt;
  }
  int year, month, day, hour, minute, second, millis;
  if (!readDigits(s, 0, 4, year) || !readDigits(s, 5, 2, month) || !readDigits(s, 8, 2, day) ||
      !readDigits(s, 11, 2, hour) || !readDigits(s, 14, 2, minute) ||
      !readDigits(s, 17, 2, second) || !readDigits(s, 20, 3, millis)) {
    return std::nullopt;
  }
  const chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // For "2019-03-07T14-05-09.123" the date is day 17962 and the time adds 50709123 ms: 17962 *
  // 86400000 + 50709123 = 1551967509123.
  const auto t = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) +
                 chr::seconds(second) + chr::milliseconds(millis);
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

std::optional<RotatedName> parseRotatedName(const LogFileName& log, std::string_view name) {
  // Stem and dash. For stem "plugin" this is 7, so the stamp covers positions 7 to 29 and the
  // extension starts at 30. The log file itself, "plugin.log", is too short to pass the next
  // check.
  const std::size_t prefix = log.stem.size() + 1;
  if (name.size() < prefix + kStampLength || !name.starts_with(log.stem) ||
      name[log.stem.size()] != '-') {
    return std::nullopt;
  }
  const auto millis = parseStamp(name.substr(prefix, kStampLength));
  if (!millis) return std::nullopt;
  const std::string_view rest = name.substr(prefix + kStampLength);
  if (rest == log.ext) return RotatedName{*millis, false};
  // The exact length rules out anything between or after the two suffixes, such as ".log.gz.tmp".
  if (rest.size() == log.ext.size() + kGz.size() && rest.starts_with(log.ext) &&
      rest.ends_with(kGz)) {
    return RotatedName{*millis, true};
  }
  return std::nullopt;
}

void cleanUpRotated(const CleanupSettings& settings, chr::system_clock::time_point now,
                    const std::stop_token& stop) {
  const std::string dirPath = settings.log.dir.empty() ? "." : settings.log.dir;
  const base::UniqueDir dir(::opendir(dirPath.c_str()));
  if (!dir) return;
  const std::vector<Backup> backups = listBackups(dir.get(), settings.log);
  const std::int64_t nowMillis =
      chr::duration_cast<chr::milliseconds>(now.time_since_epoch()).count();
  // An age limit too large to count in milliseconds keeps every file.
  std::int64_t maxAgeMillis = 0, oldest = 0;
  // With 30 days the limit is 2592000000 ms before now; with 0 it is now itself, so every backup
  // stamped earlier goes.
  if (__builtin_mul_overflow(settings.maxAgeDays, kMillisPerDay, &maxAgeMillis) ||
      __builtin_sub_overflow(nowMillis, maxAgeMillis, &oldest)) {
    oldest = std::numeric_limits<std::int64_t>::min();
  }
  for (std::size_t i = 0; i < backups.size() && !stop.stop_requested(); ++i) {
    const Backup& b = backups[i];
    // With maxBackups 5, indexes 0 to 4 pass the count test and 5 onwards are removed; with 0 all
    // are. A backup that has both forms is compressed afresh, which replaces its .gz and removes
    // the original.
    if (static_cast<std::int64_t>(i) >= settings.maxBackups || b.unixMillis < oldest) {
      removeBackup(::dirfd(dir.get()), b);
    } else if (settings.compress && b.plain) {
      (void)compressRotated(::dirfd(dir.get()), b.name, stop);
    }
  }
}

base::Error compressRotated(int dirFd, const std::string& name, const std::stop_token& stop) {
  const base::UniqueFd in(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return base::ErrnoError("open " + name, errno);
  struct stat st;
  // Asks the open descriptor, so that type, owner and mode belong to the file being read even if
  // its name has since been given to another.
  if (::fstat(in.get(), &st) != 0) return base::ErrnoError("stat " + name, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", {name});
  const std::string temp = name + std::string(kTempSuffix);
  if (auto err = writeGzip(dirFd, in.get(), st, temp, stop)) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return err;
  }
  // A .gz left by an interrupted earlier pass is replaced: the original's
  // bytes are the ones known to be whole.
  const std::string gz = name + std::string(kGz);
  if (::renameat(dirFd, temp.c_str(), dirFd, gz.c_str()) != 0) {
    // Takes errno before the unlink below, which may overwrite it.
    base::Error err = base::ErrnoError("rename " + temp, errno);
    ::unlinkat(dirFd, temp.c_str(), 0);
    return err;
  }
  // Make the rename durable before the only other copy goes.
  ::fsync(dirFd);
  // If this fails, both forms remain. They still count as one backup, and the next pass that keeps
  // it with compression on tries again.
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return base::ErrnoError("remove " + name, errno);
  return {};
}

}  // namespace logger::internal
