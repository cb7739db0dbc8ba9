#include "vesh/host/internal/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

extern char** environ;

namespace host::internal {
namespace {

std::string_view varName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

base::Result<std::vector<std::string>> environmentOf(const PluginOptions& options) {
  std::vector<std::string> env;
  if (options.InheritEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& entry : options.Environment) {
    if (entry.find('=') == std::string::npos || entry.front() == '=') {
      return {{}, base::Error("environment entry is not NAME=value: \"" + entry + "\"")};
    }
    std::erase_if(env, [&](const std::string& e) { return varName(e) == varName(entry); });
    env.push_back(entry);
  }
  return {std::move(env), {}};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Undoes, for the child, what the host may have changed for itself: blocked
// signals and ignored or caught ones (SIGPIPE above all). With `ownGroup`
// the child leads a process group of its own.
class SpawnSettings {
 public:
  explicit SpawnSettings(bool ownGroup) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Spawn(const PluginOptions& options) {
  const std::string context = "start plugin " + options.Executable;
  if (options.Executable.empty()) return {nullptr, base::Error("start plugin: no program given")};
  auto [env, envErr] = environmentOf(options);
  if (envErr) return {nullptr, envErr};
  // Ends above 2: one at 0, 1 or 2 (the host runs with a standard stream
  // closed) would be overwritten by the child's own dup2 onto that number.
  // Blocking, as the child's ends must be; the host's ends become
  // non-blocking once the child has its own.
  auto [in, inErr] = base::MakePipe();
  auto [out, outErr] = base::MakePipe();
  auto [err, errErr] = base::MakePipe();
  for (const base::Error* e : {&inErr, &outErr, &errErr}) {
    if (*e) return {nullptr, base::Error(context + ": " + e->message())};
  }

  // The working folder changes before the program is looked up, so a
  // relative path has to be made absolute here.
  std::string program = options.Executable;
  const bool search = program.find('/') == std::string::npos;
  if (!search && program.front() != '/') program = std::filesystem::absolute(program).string();
  std::vector<std::string> args{options.Executable};
  if (!options.ConfigPath.empty() || !options.LogPath.empty()) args.push_back(options.ConfigPath);
  if (!options.LogPath.empty()) args.push_back(options.LogPath);

  SpawnSettings s(options.OwnProcessGroup);
  ::posix_spawn_file_actions_adddup2(&s.actions_, in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.actions_, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.actions_, err.write.get(), STDERR_FILENO);
  if (!options.WorkingDirectory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&s.actions_, options.WorkingDirectory.c_str());
  }
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  const int rc =
      search
          ? ::posix_spawnp(&pid, program.c_str(), &s.actions_, &s.attr_, argv.data(), envp.data())
          : ::posix_spawn(&pid, program.c_str(), &s.actions_, &s.attr_, argv.data(), envp.data());
  if (rc != 0) return {nullptr, base::ErrnoError(context, rc)};

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->ownGroup_ = options.OwnProcessGroup;
  child->in_ = std::move(in.write);
  child->out_ = std::move(out.read);
  child->err_ = std::move(err.read);
  // Without process descriptors (old kernels) the caller polls instead.
  // (glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.)
  child->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (int fd : {child->in_.get(), child->out_.get(), child->err_.get()}) {
    if (base::Error e = base::SetBlocking(fd, base::Blocking::kNonBlocking))
      return {nullptr, base::Error(context + ": " + e.message())};
  }
  if (options.PipeBytes > 0) {
    // Best effort: a pipe the kernel keeps at its default works the same,
    // with more wake-ups per large message.
    const int bytes = static_cast<int>(std::min<std::size_t>(options.PipeBytes, INT_MAX));
    for (int fd : {child->in_.get(), child->out_.get()}) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
  }
  return {std::move(child), {}};
}

Child::~Child() {
  if (status_) return;
  Kill(SIGKILL);
  reap(Wait::kUntilEnded);
}

void Child::Kill(int signal) {
  if (status_ || pid_ <= 0) return;
  // Until it is reaped, the process keeps its id, and so its group's.
  if (!ownGroup_ || ::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

std::optional<ExitStatus> Child::Reap() { return reap(Wait::kNo); }

std::optional<ExitStatus> Child::reap(Wait wait) {
  if (status_ || pid_ <= 0) return status_;
  if (ownGroup_) {
    // The group outlives its leader only until the leader is reaped; what
    // the plugin left running goes now, while its id cannot name another.
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (wait == Wait::kUntilEnded ? 0 : WNOHANG);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
  }
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, wait == Wait::kUntilEnded ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    // Someone else reaped it (a SIGCHLD handler of the host's own): the
    // status is lost, but the process is gone.
    status_ = ExitStatus{-1, 0};
  } else if (WIFSIGNALED(wstatus)) {
    status_ = ExitStatus{0, WTERMSIG(wstatus)};
  } else {
    status_ = ExitStatus{WEXITSTATUS(wstatus), 0};
  }
  pidfd_.reset();
  return status_;
}

}  // namespace host::internal

namespace host {

std::string ExitStatus::Describe() const {
  if (Signal != 0) {
    const char* abbrev = ::sigabbrev_np(Signal);
    const char* text = ::strsignal(Signal);
    std::string out = "killed by signal ";
    out += abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(Signal);
    if (text != nullptr) out.append(" (").append(text).append(")");
    return out;
  }
  if (Code < 0) return "ended (its exit status went to another waiter)";
  std::string out = "exited with status " + std::to_string(Code);
  // The statuses a plugin on the serving loop gives a meaning of their own.
  if (Code == 2) out += " (it ended its stream: a request could not be framed)";
  if (Code == 3) out += " (stopping, its shutdown grace ran out)";
  return out;
}

}  // namespace host
