#include "vesh/runtime/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/runtime/logger/internal/rotated_files.h"

namespace logger {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMiB = 1024 * 1024;
// Defaults for settings a caller left below 1, the same as a logger's.
constexpr std::int64_t kDefaultMaxSizeMB = 20;
constexpr std::int64_t kDefaultMaxBackups = 5;
constexpr std::int64_t kDefaultMaxAgeDays = 30;
// The clean-up yields the processor to the threads that write entries.
constexpr int kCleanupNiceness = 10;
// Rotations in the same millisecond take the next free stamp; this bounds the search.
constexpr int kMaxStampTries = 10000;

std::int64_t orDefault(std::int64_t v, std::int64_t def) { return v < 1 ? def : v; }

std::int64_t unixMillis(chr::system_clock::time_point t) {
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::int64_t limitBytes(std::int64_t maxSizeMB) {
  return std::min(orDefault(maxSizeMB, kDefaultMaxSizeMB),
                  std::numeric_limits<std::int64_t>::max() / kMiB) *
         kMiB;
}

// One spelling for every path that names one file: absolute, with links and
// "." and ".." resolved as far as the path exists.
std::string canonicalPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

// Creates `dir` and its missing parents with permission bits 0744 (less the umask).
base::Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0744) != 0 && errno != EEXIST)
      return base::ErrnoError("mkdir " + part, errno);
    if (pos == std::string::npos) return {};
  }
}

}  // namespace

// The state of one log file, shared by every RotatingFile on its path.
struct RotatingFile::Impl {
  Impl(std::string p, const RotatingFileOptions& o)
      : path(std::move(p)),
        maxBytes(limitBytes(o.maxSizeMB)),
        cleanup{internal::splitLogFileName(path), orDefault(o.maxBackups, kDefaultMaxBackups),
                orDefault(o.maxAgeDays, kDefaultMaxAgeDays), o.compress} {}

  // Writers on one path, however it is spelled, share its Impl: each would
  // otherwise move the file aside under the others, whose entries then went
  // into a file already compressed and deleted.
  struct SharedFiles {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<Impl>> byPath;  // by canonical path
  };
  // Never destroyed: a writer owned by a process-wide logger may outlive it.
  static SharedFiles& sharedFiles();
  // The Impl of the file `options` names: the one its other writers share,
  // now with these settings, or a new one.
  static std::shared_ptr<Impl> forPath(const RotatingFileOptions& options);
  void configure(const RotatingFileOptions& options);

  base::Error write(std::string_view bytes);
  void dropPartialEntry(std::size_t written);
  base::Error close();
  base::Error open(std::int64_t entryLength);
  base::Error rotate();
  base::Error moveAside();
  base::Error createLike(const struct stat& old);
  void requestCleanup();
  void runCleanups(const std::stop_token& stop);
  void waitForCleanup();
  // Stops the clean-up for good: a compression under way is abandoned (its
  // temporary file deleted, the rotated file left for the next run) and the
  // thread joined. Later requests start none.
  void stopCleanup();
  // stopCleanup for every file of the process, at exit.
  static void stopAllCleanups();
  // The process that registered stopAllCleanups.
  static pid_t& exitingProcess() {
    static pid_t pid = 0;
    return pid;
  }

  const std::string path;
  const std::string writeContext = "write " + path;
  internal::Clock clock = [] { return chr::system_clock::now(); };

  std::mutex mu;  // guards the open file, its size, the size limit and the last stamp
  base::UniqueFd fd;
  std::int64_t size = 0;
  std::int64_t maxBytes;
  std::int64_t lastStamp = std::numeric_limits<std::int64_t>::min();
  // The file ends inside an entry whose part could not be removed: the next
  // entry starts with a line end.
  bool midLine = false;

  std::mutex cleanupMu;  // guards the settings and the flags, never held during a pass
  std::condition_variable_any cleanupCv;
  internal::CleanupSettings cleanup;
  bool cleanupPending = false;
  bool cleanupRunning = false;
  bool cleanupStopped = false;
  // Declared last: destroying it stops and joins the thread before the
  // members the thread uses go away.
  std::jthread cleaner;
};

RotatingFile::Impl::SharedFiles& RotatingFile::Impl::sharedFiles() {
  static SharedFiles* const files = new SharedFiles;
  return *files;
}

std::shared_ptr<RotatingFile::Impl> RotatingFile::Impl::forPath(const RotatingFileOptions& o) {
  const std::string key = canonicalPath(o.fileName);
  SharedFiles& files = sharedFiles();
  std::lock_guard hold(files.mu);
  std::erase_if(files.byPath, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Impl>& slot = files.byPath[key];
  std::shared_ptr<Impl> impl = slot.lock();
  if (impl) {
    impl->configure(o);
  } else {
    impl = std::make_shared<Impl>(o.fileName, o);
    slot = impl;
  }
  return impl;
}

void RotatingFile::Impl::configure(const RotatingFileOptions& o) {
  {
    std::lock_guard lock(mu);
    maxBytes = limitBytes(o.maxSizeMB);
  }
  std::lock_guard lock(cleanupMu);
  cleanup.maxBackups = orDefault(o.maxBackups, kDefaultMaxBackups);
  cleanup.maxAgeDays = orDefault(o.maxAgeDays, kDefaultMaxAgeDays);
  cleanup.compress = o.compress;
}

base::Error RotatingFile::Impl::write(std::string_view bytes) {
  std::lock_guard lock(mu);
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > maxBytes) {
    return base::Errorf("write length %d exceeds maximum file size %d", {length, maxBytes});
  }
  if (!fd) {
    if (auto err = open(length)) return err;
  }
  // An entry goes whole into one file: rotate first when it would not fit.
  if (size + length + (midLine ? 1 : 0) > maxBytes) {
    if (auto err = rotate()) return err;
  }
  const std::string_view parts[] = {"\n", bytes};
  const auto [written, err] =
      base::WriteAll(fd.get(), std::span(parts).subspan(midLine ? 0 : 1), writeContext);
  size += static_cast<std::int64_t>(written);
  if (!err) {
    midLine = false;
  } else if (written > 0) {
    dropPartialEntry(written);
  }
  return err;
}

// A write cut short (by a full disk) leaves the start of the entry at the end
// of the file, and the next entry would be glued to it. An entry is whole or
// absent, so that part is cut off again, but only while it is the file's
// tail: with O_APPEND our bytes end where the offset stands. Where it cannot
// be cut, the next entry starts on a line of its own.
void RotatingFile::Impl::dropPartialEntry(std::size_t written) {
  const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
  const auto part = static_cast<off_t>(written);
  struct stat st;
  if (end >= part && ::fstat(fd.get(), &st) == 0 && st.st_size == end &&
      ::ftruncate(fd.get(), end - part) == 0) {
    size -= static_cast<std::int64_t>(written);
    return;
  }
  midLine = true;
}

base::Error RotatingFile::Impl::close() {
  std::lock_guard lock(mu);
  return fd.Close(path);
}

base::Error RotatingFile::Impl::open(std::int64_t entryLength) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::ErrnoError("stat " + path, errno);
    if (auto err = makeDirs(cleanup.log.dir)) return err;
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return base::ErrnoError("create " + path, errno);
    size = 0;
    midLine = false;
    requestCleanup();
    return {};
  }
  // Moving a directory or a device aside would not make room for entries.
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", {path});
  if (st.st_size + entryLength < maxBytes) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd) {
      struct stat now;
      size = ::fstat(fd.get(), &now) == 0 ? now.st_size : st.st_size;
      requestCleanup();
      return {};
    }
    // Only a file we may not write is replaced; a shortage of descriptors or
    // memory passes, and must not cost the file its place.
    if (errno != EACCES && errno != EPERM) return base::ErrnoError("open " + path, errno);
  }
  if (auto err = moveAside()) return err;
  return createLike(st);
}

base::Error RotatingFile::Impl::rotate() {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  fd.reset();
  if (auto err = moveAside()) return err;
  return createLike(st);
}

// Renames the log file to stem-<UTC stamp>ext. A name already taken, by the
// file itself or by its compressed form, is never reused: the stamp moves on
// by a millisecond until a free one is found.
base::Error RotatingFile::Impl::moveAside() {
  std::int64_t stamp = std::max(unixMillis(clock()), lastStamp + 1);
  for (int tries = 0; tries < kMaxStampTries; ++tries, ++stamp) {
    const std::string target = internal::joinPath(
        cleanup.log.dir, cleanup.log.stem + "-" + internal::formatStamp(stamp) + cleanup.log.ext);
    if (pathExists(target) || pathExists(target + ".gz")) continue;
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace: the check above has to do.
      rc = ::rename(path.c_str(), target.c_str());
    }
    if (rc == 0) {
      lastStamp = stamp;
      return {};
    }
    if (errno != EEXIST) return base::ErrnoError("rename " + path, errno);
  }
  return base::Errorf("no free name to rotate %s to", {path});
}

// Creates the new log file with the old one's permission bits, owner and
// group, except that the owner may write it: a read-only file would be moved
// aside again at every opening.
base::Error RotatingFile::Impl::createLike(const struct stat& old) {
  const mode_t mode = (old.st_mode & 0777) | S_IWUSR;
  fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd) return base::ErrnoError("create " + path, errno);
  struct stat now;
  if (::fstat(fd.get(), &now) != 0) return base::ErrnoError("stat " + path, errno);
  size = now.st_size;
  midLine = false;
  // The umask must not narrow the bits the old file had.
  ::fchmod(fd.get(), mode);
  // A process that may not give files away keeps writing to a file it owns:
  // the entries matter more than the owner.
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  requestCleanup();
  return {};
}

void RotatingFile::Impl::requestCleanup() {
  std::lock_guard lock(cleanupMu);
  if (cleanupStopped) return;
  cleanupPending = true;
  if (!cleaner.joinable()) {
    try {
      cleaner = std::jthread([this](std::stop_token stop) { runCleanups(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: skip this clean-up, the next request tries again.
      cleanupPending = false;
      return;
    }
    // Writers owned by process-wide loggers are never destroyed, so their
    // threads would otherwise die wherever exit finds them, leaving a
    // half-written .gz.tmp beside the log.
    static const bool stopAtExit =
        (exitingProcess() = ::getpid(), std::atexit(stopAllCleanups) == 0);
    (void)stopAtExit;
  }
  cleanupCv.notify_all();
}

void RotatingFile::Impl::runCleanups(const std::stop_token& stop) {
  // Only this thread: on Linux the niceness belongs to the thread id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCleanupNiceness);
  std::unique_lock lock(cleanupMu);
  while (cleanupCv.wait(lock, stop, [this] { return cleanupPending; })) {
    cleanupPending = false;
    cleanupRunning = true;
    const internal::CleanupSettings settings = cleanup;
    lock.unlock();
    internal::cleanUpRotated(settings, clock(), stop);
    lock.lock();
    cleanupRunning = false;
    cleanupCv.notify_all();
  }
}

void RotatingFile::Impl::stopCleanup() {
  std::jthread thread;
  {
    std::lock_guard lock(cleanupMu);
    cleanupStopped = true;
    thread = std::move(cleaner);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();  // with cleanupMu free for the thread to finish
  }
  std::lock_guard lock(cleanupMu);
  cleanupPending = false;
  cleanupCv.notify_all();
}

void RotatingFile::Impl::stopAllCleanups() {
  // A child forked without exec inherits this handler, the writers and
  // their locks, but none of the threads: it could wait forever for a
  // thread, or for a lock one of them held at the fork.
  if (exitingProcess() != ::getpid()) return;
  std::vector<std::shared_ptr<Impl>> files;
  {
    SharedFiles& shared = sharedFiles();
    std::lock_guard hold(shared.mu);
    for (const auto& [path, file] : shared.byPath) {
      if (auto impl = file.lock()) files.push_back(std::move(impl));
    }
  }
  for (const auto& impl : files) impl->stopCleanup();
}

void RotatingFile::Impl::waitForCleanup() {
  std::unique_lock lock(cleanupMu);
  cleanupCv.wait(lock, [this] { return !cleanupPending && !cleanupRunning; });
}

RotatingFile::RotatingFile(RotatingFileOptions options) : impl_(Impl::forPath(options)) {}

RotatingFile::~RotatingFile() {
  // Let go under the table's lock: a writer made for the path meanwhile would
  // otherwise get a second Impl while this one's clean-up is still stopping.
  std::lock_guard hold(Impl::sharedFiles().mu);
  impl_.reset();
}

base::Error RotatingFile::Write(std::string_view bytes) { return impl_->write(bytes); }

base::Error RotatingFile::Close() { return impl_->close(); }

namespace internal {

void RotatingFileAccess::setClock(RotatingFile& file, Clock clock) {
  file.impl_->clock = std::move(clock);
}

void RotatingFileAccess::setMaxBytes(RotatingFile& file, std::int64_t maxBytes) {
  std::lock_guard lock(file.impl_->mu);
  file.impl_->maxBytes = maxBytes;
}

void RotatingFileAccess::waitForCleanup(RotatingFile& file) { file.impl_->waitForCleanup(); }

}  // namespace internal
}  // namespace logger
