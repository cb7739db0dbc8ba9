#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/host/host.h"
#include "vesh/host/internal/child.h"
#include "vesh/host/internal/stderr_lines.h"
#include "vesh/host/response.h"

namespace host::internal {

using Clock = std::chrono::steady_clock;

class Channel;

// The body of an answer that an AnswerStream reads while it arrives: the
// bytes the channel has read and the stream has not, and how it ended.
struct Flow {
  Channel* channel = nullptr;  // the channel it comes from; none once it has ended
  std::string bytes;           // arrived, unread from `taken` on
  std::size_t taken = 0;
  bool ended = false;  // nothing more comes: the end when `err` is empty
  base::Error err;
  Fields trailers;
  std::size_t unread() const { return bytes.size() - taken; }
};

// One request on its way: the bytes still to write and, once settled, its
// answer or the error that took its place.
struct Pending {
  std::string id;
  std::string method;
  std::string what;  // "GET /items/1", for messages
  std::string wire;  // head and body, or the current chunk of a body stream
  // The body of a request in memory while it is still the caller's, during
  // Send: written from there when the plugin is idle, and copied behind
  // `wire` by Enqueue as far as it did not go out at once.
  std::string_view body;
  std::size_t written = 0;  // of wire, then body
  std::size_t size() const { return wire.size() + body.size(); }
  std::shared_ptr<base::InputStream> bodyStream;  // more body to come
  // Bytes of a body stream still due when it has a length (sent as is, not
  // chunked).
  std::optional<std::uint64_t> streamLeft;
  // Where the answer's body goes instead of Response::Body (see Request):
  // the caller's callbacks, or a flow, which exists from the answer's head
  // until its end.
  std::function<base::Error(const Response&)> onHead;
  std::function<base::Error(std::string_view)> onBytes;
  bool streamAnswer = false;
  std::shared_ptr<Flow> flow;
  bool headSeen = false;
  bool passesBody() const { return streamAnswer || onBytes; }
  Clock::time_point queued;
  // When the caller stops waiting for the answer; none: it waits for good.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds timeout{0};  // what the deadline was set from
  // The digits of the Vesh-Timeout value in `wire`, made the budget left
  // just before the head goes out (npos: none, or done).
  std::size_t budgetAt = std::string::npos;
  std::size_t budgetLen = 0;
  std::chrono::milliseconds budgetSent{0};  // the budget the plugin was given
  std::optional<base::Result<Response>> result;
  // The host's own request (a cancel): its answer is read in order and
  // dropped, and Receive never returns it.
  bool internal = false;
};

// The conversation with one plugin process: requests go out on its standard
// input while answers come in on its standard output and its standard error
// is drained, all in one poll loop, so neither side can block the other.
// Answers settle the exchanges in order. An exchange whose deadline passes
// is settled with a deadline error and its answer dropped when it comes. A
// failure ends the process, and settles every exchange still open with one
// error once the process has ended.
//
// The functions that every call runs are marked [[gnu::hot]], here and in
// the rest of the host package: the linker keeps them together, so that a
// call touches few pages of code. Each system call here empties the TLB
// (page-table isolation on CPUs without PCID), and each page touched after
// it costs a page walk.
//
// Ending the process is a sequence of steps (input closed, SIGTERM after
// StopGrace, SIGKILL after TermGrace) that each round of the loop advances
// when its time has come, so that nothing has to wait for it but Stop.
class Channel {
 public:
  // Starts the process.
  static base::Result<std::unique_ptr<Channel>> Open(const PluginOptions& options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `x`, writing it at once when the plugin is idle. Returns false,
  // leaving `x` as it was and not queued, when the plugin's input turned out
  // closed before any byte of it went out (the process has ended, or is
  // ending): the caller looks at the process again.
  bool Enqueue(Pending& x);
  // When the loop last looked at the pipes and the process (a poll).
  Clock::time_point LastLook() const { return lastLook_; }
  // A buffer for the bytes of the next request: one a written request left,
  // so that a call reuses memory that is mapped already (a 64 KiB body would
  // otherwise make the heap grow and shrink with every call), or an empty one.
  std::string TakeWireBuffer();
  // Runs the loop until the oldest exchange not handed out is settled, or
  // until its deadline (it is then settled with an error of kind
  // kDeadline). Fails only with kind kInterrupted, when the host's interrupt
  // descriptor is readable (the exchange is left open).
  base::Error SettleFront();
  bool Empty() const { return received_ == exchanges_.size(); }
  // Exchanges not handed out, the host's own left out.
  std::size_t Size() const;
  // The oldest exchange's result; it must be settled.
  base::Result<Response> PopFront();
  // Whether the exchange `id` is open here (sent, not handed out).
  bool Holds(std::string_view id) const;
  // Settles the open exchange `id` at once with an answer marked cancelled
  // (status 499); its own answer is dropped when it comes. False when no
  // open exchange has that id, or it is settled already.
  bool Cancel(std::string_view id);

  // Runs the loop until `flow` has bytes to read or has ended, or until its
  // request's deadline (it then ends with an error of kind kDeadline and
  // the rest of the answer is dropped). Fails only with kind kInterrupted,
  // as SettleFront does.
  base::Error FillFlow(Flow& flow);

  // One round of the loop that does not wait.
  void Pump();
  // Runs the loop until the process ends or `limit` passes; fails with
  // kind kInterrupted as SettleFront does.
  base::Result<ExitStatus> WaitExit(std::chrono::milliseconds limit);
  // Settles what is open with `reason`, starts the stop sequence and runs
  // the loop until the process has ended; returns how it ended.
  ExitStatus Stop(std::string_view reason);
  // Starts the stop sequence (closing the process's input) unless it runs
  // already, and returns; the loop does the rest.
  void BeginStop();

  // New requests may be sent: no failure, no end of stream announced, the
  // process's output still open.
  bool Accepting() const { return !Failing() && !closing_ && !ending_ && child_->out().valid(); }
  // A failure happened; the process may still be being ended.
  bool Failing() const { return failure_ || pendingCause_.has_value(); }
  // The failure's error; while the process is still being ended, one that
  // says so in place of how it ended.
  base::Error FailureReport() const;
  // The plugin announced the end of its stream ("Connection: close", or an
  // answer without length); the text names the answer.
  std::optional<std::string> ClosingAfter() const;
  bool Ended() const { return child_->status().has_value(); }
  pid_t pid() const { return child_->status() ? -1 : child_->pid(); }
  pid_t originalPid() const { return child_->pid(); }
  std::optional<ExitStatus> exitStatus() const { return child_->status(); }
  const StderrLines& lines() const { return lines_; }
  // The first bytes the process wrote to its output (up to 256), as they
  // came: what a program that is no plugin says instead of answering.
  std::string_view FirstBytes() const { return firstBytes_; }

  // Work of other channels that a wait in this one does too, each round
  // (at least every few milliseconds): none when empty.
  void SetBackground(std::function<void()> work) { background_ = std::move(work); }

 private:
  // How the process is ended: gently, by closing its input and giving it
  // StopGrace to leave by itself before SIGTERM, or with SIGTERM at once
  // (either way SIGKILL follows after TermGrace).
  enum class Ending { kGentle, kAtOnce };
  enum class StopStep { kNone, kInputClosed, kTerminated, kKilled };

  Channel(const PluginOptions& options, std::unique_ptr<Child> child);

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
  bool readBeforePolling();
  void missDeadline(Pending& x);
  void writeSome();
  void stampBudgets();
  bool refill(Pending& x);
  std::size_t gather(iovec* iov, std::size_t max) const;
  void advance(std::size_t n);
  void readOutput();
  void readStderr();
  void onExit();
  void onOutputEnd();
  void feedOutput(std::string_view bytes);
  void onHead(Pending& x);
  void passBody(Pending& x, std::string_view bytes);
  bool flowFull() const;
  void endFlow(Pending& x, base::Error err);
  void settleAnswer();
  void beginClosing(std::size_t index);
  std::optional<Clock::time_point> graceEnd() const;
  std::optional<Clock::time_point> nextTimer() const;
  void onTimers();
  void fail(std::string cause, Ending ending);
  void setFailure(std::string_view cause, const ExitStatus& status);
  void failOnOutputEnd();
  void beginStop(Ending ending);
  void terminate();
  void onEnded();
  void settleOpen(const base::Error& err);
  void compact();
  void skipInternal();
  void keepWireBuffer(std::string& wire);

  const PluginOptions& options_;
  StderrLines lines_;
  std::unique_ptr<Child> child_;
  ResponseReader reader_;
  bool readerBusy_ = false;
  // Indices into exchanges_: before received_ the results were handed out,
  // before answered_ the answers were read (or dropped, for an exchange
  // whose deadline had passed), before writing_ all bytes went out.
  // compact() drops what is all three.
  std::deque<Pending> exchanges_;
  std::size_t received_ = 0;
  std::size_t answered_ = 0;
  std::size_t writing_ = 0;
  std::size_t stamped_ = 0;  // heads before this one have their final Vesh-Timeout
  Clock::time_point lastAnswer_;
  Clock::time_point lastLook_;
  std::uint64_t bytesRead_ = 0;  // from the plugin's output, for progress checks
  std::string firstBytes_;       // see FirstBytes
  // Whether the last read tried before a poll found the answer there, and
  // waits since the last such try (see readBeforePolling).
  bool readFirstPays_ = true;
  unsigned readFirstSkipped_ = 0;
  bool pipelining_ = false;  // an answer framed by length has arrived
  bool closing_ = false;     // the plugin ends its stream after exchange closeAt_
  std::size_t closeAt_ = 0;
  std::string closingWhat_;  // that exchange, for messages
  bool ending_ = false;      // the process is being ended: output is dropped
  bool signalled_ = false;   // the host sent it SIGTERM or SIGKILL
  StopStep stop_ = StopStep::kNone;
  Clock::time_point escalateAt_;  // when the stop sequence takes its next step
  // The failure, until the process has ended and the error can tell how;
  // `uncleanOnly_`: a failure only if the process did not exit with 0.
  std::optional<std::string> pendingCause_;
  bool uncleanOnly_ = false;
  base::Error failure_;
  bool draining_ = false;       // the process has ended: its output is read however full a flow is
  bool interruptible_ = false;  // the current wait ends when the interrupt fd is readable
  bool interrupted_ = false;
  std::function<void()> background_;
  std::vector<std::string> spareWires_;  // see TakeWireBuffer
  std::size_t spareBytes_ = 0;
};

}  // namespace host::internal
