#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/host/host.h"
#include "vesh/host/internal/child.h"
#include "vesh/host/internal/stderr_lines.h"
#include "vesh/host/response.h"

namespace host::internal {

using Clock = std::chrono::steady_clock;

// One request on its way: the bytes still to write and, once settled, its
// answer or the error that took its place.
struct Pending {
  std::string id;
  std::string method;
  std::string what;  // "GET /items/1", for messages
  std::string wire;  // head and body, or the current chunk of a body stream
  std::size_t written = 0;
  std::shared_ptr<base::InputStream> bodyStream;  // more body to come, chunked
  Clock::time_point queued;
  std::optional<base::Result<Response>> result;
};

// The conversation with one plugin process: requests go out on its standard
// input while answers come in on its standard output and its standard error
// is drained, all in one poll loop, so neither side can block the other.
// Answers settle the exchanges in order; a failure settles every exchange
// still open with one error and ends the process.
class Channel {
 public:
  // Starts the process. `lines` receives its standard error and must
  // outlive the channel.
  static base::Result<std::unique_ptr<Channel>> Open(const PluginOptions& options,
                                                     StderrLines& lines);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Enqueue(Pending x);
  // Runs the loop until the oldest exchange is settled; always returns with
  // it settled (a missed deadline fails it).
  void SettleFront();
  void SettleAll();
  bool Empty() const { return received_ == exchanges_.size(); }
  std::size_t Size() const { return exchanges_.size() - received_; }
  // The oldest exchange's result; it must be settled.
  base::Result<Response> PopFront();

  // One round of the loop that does not wait.
  void Pump();
  // Runs the loop until the process ends or `limit` passes.
  base::Result<ExitStatus> WaitExit(std::chrono::milliseconds limit);
  // Settles what is open with `reason` and ends the process (see
  // Plugin::Stop); returns how it ended.
  ExitStatus Stop(std::string_view reason);

  // New requests may be sent: no failure, no end of stream announced, the
  // process's output still open.
  bool Accepting() const { return !failure_ && !closing_ && child_->out().valid(); }
  const base::Error& failure() const { return failure_; }
  pid_t pid() const { return child_->status() ? -1 : child_->pid(); }
  std::optional<ExitStatus> exitStatus() const { return child_->status(); }

 private:
  // How the process is ended: gently, by closing its input and giving it
  // StopGrace to leave by itself before SIGTERM, or with SIGTERM at once
  // (either way SIGKILL follows after TermGrace).
  enum class Ending { kGentle, kAtOnce };

  Channel(const PluginOptions& options, StderrLines& lines, std::unique_ptr<Child> child);

  // Exchanges before this index may be written. Until the plugin has framed
  // an answer by its length, each request waits for the answer before it:
  // an answer that runs to the end of the stream would swallow the answers
  // to requests sent behind it.
  std::size_t writable() const {
    return pipelining_ ? exchanges_.size() : std::min(exchanges_.size(), answered_ + 1);
  }
  // One poll round; false when there is nothing left to wait for.
  bool step(std::optional<Clock::time_point> until);
  bool takeWhatIsThere();
  void writeSome();
  bool refill(Pending& x);
  std::size_t gather(iovec* iov, std::size_t max) const;
  void advance(std::size_t n);
  void readOutput();
  void readStderr();
  void onExit();
  void onOutputEnd();
  void feedOutput(std::string_view bytes);
  void settleAnswer();
  void beginClosing(std::size_t index);
  std::optional<Clock::time_point> frontDeadline() const;
  void fail(std::string_view cause, Ending ending);
  void setFailure(std::string_view cause, const ExitStatus& status);
  void failOnOutputEnd();
  ExitStatus endProcess(Ending ending);
  bool waitForExit(std::chrono::milliseconds limit);
  void settleOpen(const base::Error& err);
  void compact();

  const PluginOptions& options_;
  StderrLines& lines_;
  std::unique_ptr<Child> child_;
  ResponseReader reader_;
  bool readerBusy_ = false;
  // Indices into exchanges_: before received_ the results were handed out,
  // before answered_ the answers were read, before writing_ all bytes went
  // out. compact() drops what is both handed out and written.
  std::deque<Pending> exchanges_;
  std::size_t received_ = 0;
  std::size_t answered_ = 0;
  std::size_t writing_ = 0;
  Clock::time_point lastAnswer_;
  Clock::time_point waitStart_;  // when the current SettleFront began
  std::uint64_t bytesRead_ = 0;  // from the plugin's output, for progress checks
  bool pipelining_ = false;      // an answer framed by length has arrived
  bool closing_ = false;         // the plugin ends its stream after exchange closeAt_
  std::size_t closeAt_ = 0;
  bool ending_ = false;     // the process is being ended: output is dropped
  bool signalled_ = false;  // the host sent it SIGTERM or SIGKILL
  base::Error failure_;
};

}  // namespace host::internal
