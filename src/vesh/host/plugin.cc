#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/host/host.h"
#include "vesh/host/internal/channel.h"
#include "vesh/host/internal/stderr_lines.h"
#include "vesh/host/internal/wire.h"

namespace host {
namespace {

// Ids unique to one Plugin object in one process: a random prefix and a
// counter ("3f9a0c1d5e7b2a48-17").
std::string randomPrefix() {
  std::uint8_t bytes[8];
  base::RandomBytes(bytes);
  std::string out;
  for (std::uint8_t b : bytes) base::Appendf(out, "%02x", {static_cast<unsigned>(b)});
  return out;
}

std::string describeRequest(std::string_view method, std::string_view target) {
  constexpr std::size_t kMaxTarget = 80;
  std::string out(method);
  out += ' ';
  out += target.size() > kMaxTarget ? std::string(target.substr(0, kMaxTarget)) + "..."
                                    : std::string(target);
  return out;
}

}  // namespace

Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)),
      lines_(std::make_unique<internal::StderrLines>(options_.OnStderrLine, options_.MaxStderrLine,
                                                     options_.StderrTailLines)),
      idPrefix_(randomPrefix()) {}

Plugin::~Plugin() { Stop(); }

base::Error Plugin::Start() {
  retire("stopped by the host");
  started_ = true;
  failure_ = {};
  failuresInRow_ = 0;
  return open();
}

base::Error Plugin::open() {
  lines_->Clear();
  auto [channel, err] = internal::Channel::Open(options_, *lines_);
  if (err) {
    failure_ = err;
    ++failuresInRow_;
    return err;
  }
  channel_ = std::move(channel);
  failure_ = {};
  return {};
}

// Hands the results still held by the current process over to settled_,
// ends the process (it has normally ended already) and forgets it.
void Plugin::retire(std::optional<std::string_view> stopReason) {
  if (!channel_) return;
  if (stopReason) {
    lastExit_ = channel_->Stop(*stopReason);
  } else {
    channel_->SettleAll();
    lastExit_ = channel_->Stop("stopped by the host");
  }
  if (channel_->failure()) {
    failure_ = channel_->failure();
    ++failuresInRow_;
  }
  while (!channel_->Empty()) settled_.push_back(channel_->PopFront());
  channel_.reset();
}

base::Error Plugin::ensureRunning() {
  if (!started_) return base::Error("plugin " + options_.Executable + " is not started");
  if (channel_ && channel_->Empty()) channel_->Pump();  // it may have ended while idle
  if (channel_ && channel_->Accepting()) return {};
  retire(std::nullopt);
  if (!failure_) return open();  // it ended its stream after an answer: a new one takes over
  const RestartPolicy& policy = options_.Restart;
  if (policy.Restart == RestartPolicy::When::kNever) {
    return base::Error("not restarted (restart policy: never): " + failure_.message());
  }
  if (policy.MaxRestarts > 0 && failuresInRow_ > policy.MaxRestarts) {
    return base::Error(base::Sprintf("not restarted after %d failures in a row: %s",
                                     {failuresInRow_, failure_.message()}));
  }
  auto delay = policy.FirstDelay;
  for (int i = 1; i < failuresInRow_ && delay < policy.MaxDelay; ++i) delay *= 2;
  std::this_thread::sleep_for(std::min(delay, policy.MaxDelay));
  return open();
}

base::Result<std::string> Plugin::Send(const Request& request) {
  std::string id;
  id.reserve(idPrefix_.size() + 21);
  id.append(idPrefix_).append("-").append(std::to_string(++nextId_));
  auto [wire, err] = internal::encodeRequest(request, id, internal::RequestPart::kHeadAndBody);
  if (err) return {"", err};
  if (const std::string_view own = RequestId(request, id); own.data() != id.data()) id = own;
  return queue(std::move(id), request.Method, describeRequest(request.Method, request.Target),
               std::move(wire), request.BodyStream);
}

base::Result<std::string> Plugin::SendRaw(std::string bytes, std::string method) {
  return queue("", method, "raw request", std::move(bytes), nullptr);
}

base::Result<std::string> Plugin::queue(std::string id, std::string method, std::string what,
                                        std::string wire,
                                        std::shared_ptr<base::InputStream> bodyStream) {
  if (base::Error err = ensureRunning()) return {"", err};
  internal::Pending x;
  x.id = id;
  x.method = std::move(method);
  x.what = std::move(what);
  x.wire = std::move(wire);
  x.bodyStream = std::move(bodyStream);
  x.queued = internal::Clock::now();
  channel_->Enqueue(std::move(x));
  return {std::move(id), {}};
}

base::Result<Response> Plugin::Receive() {
  if (!settled_.empty()) {
    base::Result<Response> r = std::move(settled_.front());
    settled_.pop_front();
    return r;
  }
  if (!channel_ || channel_->Empty()) return {{}, base::Error("no request in flight")};
  channel_->SettleFront();
  base::Result<Response> r = channel_->PopFront();
  if (!r.err) failuresInRow_ = 0;
  return r;
}

base::Result<Response> Plugin::RoundTrip(const Request& request) {
  if (auto [id, err] = Send(request); err) return {{}, err};
  return Receive();
}

void Plugin::Pump() {
  if (channel_) channel_->Pump();
}

base::Result<ExitStatus> Plugin::WaitExit(std::chrono::milliseconds limit) {
  if (!channel_) return {{}, base::Error("plugin " + options_.Executable + " is not running")};
  auto [status, err] = channel_->WaitExit(limit);
  if (err) return {{}, err};
  retire(std::nullopt);
  return {status, {}};
}

ExitStatus Plugin::Stop() {
  started_ = false;
  retire("stopped by the host");
  return lastExit_.value_or(ExitStatus{});
}

std::optional<ExitStatus> Plugin::LastExit() const {
  if (channel_ && channel_->exitStatus()) return channel_->exitStatus();
  return lastExit_;
}

pid_t Plugin::Pid() const { return channel_ ? channel_->pid() : -1; }

std::vector<std::string> Plugin::StderrTail() const {
  return {lines_->tail().begin(), lines_->tail().end()};
}

std::size_t Plugin::InFlight() const { return settled_.size() + (channel_ ? channel_->Size() : 0); }

}  // namespace host
