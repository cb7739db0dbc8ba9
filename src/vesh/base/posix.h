#pragma once

// The one place where system calls on descriptors and files are wrapped:
// the owner of a descriptor, the errno-to-error rule, pipes, descriptors kept
// off the standard numbers, blocking mode, the write that goes on until every
// byte is out, the bounded whole-file read and random bytes. Everything else
// in the project builds on these instead of repeating them.
//
// Error policy of the descriptor helpers: each either does all it says or
// fails with ErrnoError and leaves the caller's descriptors as they were; a
// descriptor it made on the way is closed again, so a failure leaks nothing
// and leaves no standard number taken.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vesh/base/error.h"

namespace base {

// The error for a system call that failed with `errnum`: "<context>: <the
// system's text>", for example "open /x/y.json: No such file or directory"
// or "write fd 1: Broken pipe". Callers put the operation and its object in
// `context`; tests compare these texts.
Error ErrnoError(std::string_view context, int errnum);

// Owns a file descriptor and closes it when it goes. -1 holds nothing.
// Move-only: two owners would close one descriptor twice, the second time
// perhaps someone else's.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, ignoring the result, and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the held descriptor now and reports a failed close (on some file
  // systems the last write error shows only here) as ErrnoError("close " +
  // `what`). Holding nothing is no failure.
  Error Close(std::string_view what);

 private:
  int fd_ = -1;
};

// Owns an open directory stream (closedir when it goes).
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A descriptor's mode for reads and writes that cannot go on at once.
enum class Blocking { kBlocking, kNonBlocking };

// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are both above the standard descriptors 0, 1 and 2 and
// closed on exec, in `mode` (both ends). A process started with a standard
// descriptor closed would get that number for an end otherwise, and read its
// own pipe as standard input or write responses into it. Fails with
// ErrnoError("pipe") or, when no number above 2 is free, ErrnoError("dup").
Result<Pipe> MakePipe(Blocking mode = Blocking::kBlocking);

// A copy of `fd` above the standard descriptors, closed on exec (a child
// must not inherit it), sharing `fd`'s open file. Fails with
// ErrnoError("dup") (a closed `fd`: "dup: Bad file descriptor").
Result<UniqueFd> DuplicateAboveStdio(int fd);

// Moves the descriptor `fd` holds above the standard descriptors when it is
// one of them: the copy is closed on exec and the low number is closed. A
// descriptor above 2 is left as it is. On failure (ErrnoError("dup")) `fd`
// holds what it held.
Error MoveAboveStdio(UniqueFd& fd);

// Sets the blocking mode of the open file behind `fd` (every descriptor of
// that file shares it). Fails with ErrnoError("fcntl O_NONBLOCK").
Error SetBlocking(int fd, Blocking mode);

// Writes the parts in order to `fd` until every byte is out: interrupted
// calls are repeated, short writes resumed, and a descriptor in non-blocking
// mode is waited on until it takes more. Uses writev, so parts normally leave
// in one system call. Returns the number of bytes written, also on failure
// (part of the bytes may be out then), with ErrnoError(`context`) as error.
Result<std::size_t> WriteAll(int fd, std::span<const std::string_view> parts,
                             std::string_view context);
Result<std::size_t> WriteAll(int fd, std::string_view bytes, std::string_view context);

// Reads the whole file at `path`. Fails with ErrnoError("open <path>") or
// ErrnoError("read <path>") (a directory fails at its read), or, past
// `maxBytes`, with "read <path>: file larger than <maxBytes> bytes" of kind
// kTooLarge, so that a path such as /dev/zero cannot eat all memory. Never
// waits for a writer: a named pipe fails at once with "read <path>: a named
// pipe, not a file", a socket with "read <path>: a socket, not a file".
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// Reads from `fd` until its end, whatever it is open on (a file, a pipe, a
// terminal: a read that has to wait waits, also on a descriptor in
// non-blocking mode). Never reads more than `maxBytes` + 1 bytes: one byte
// past the bound fails with "read <name>: file larger than <maxBytes> bytes"
// of kind kTooLarge, the rest is left unread. Other failures are
// ErrnoError("read <name>"); an interrupted read is repeated.
Result<std::string> ReadFd(int fd, std::size_t maxBytes, std::string_view name);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, and leaves open ones alone. A process started with one of them
// closed would otherwise hand that number to the next descriptor it makes,
// and a pipe or file there would be taken for the standard stream. Call it
// first in main(), before another thread starts. Fails with
// ErrnoError("open /dev/null") when /dev/null cannot be opened.
Error EnsureStandardDescriptors();

// Fills `out` with bytes from the kernel's random source (getrandom, never
// waiting for it to be seeded). Where that source cannot serve (an old
// kernel, a seccomp filter, early boot), the one fallback is a sequence of
// this process seeded from the clocks and the process id: distinct on each
// call and in each process, but predictable. Meant for identifiers, never
// for secrets. Thread-safe; never fails.
void RandomBytes(std::span<std::uint8_t> out);

}  // namespace base
