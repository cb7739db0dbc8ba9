// Plugin::probe: the handshake at Start (PluginOptions::Probe).
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/host/host.h"
#include "vesh/host/internal/channel.h"
#include "vesh/host/internal/wire.h"

namespace host {
namespace {

// What of a plugin's first output an error quotes.
constexpr std::size_t kQuotedBytes = 64;

// Whether `bytes` could be the start of an answer; a program that is no
// plugin (a shell, a usage text, a banner) writes something else.
bool startsLikeHttp(std::string_view bytes) {
  constexpr std::string_view kStart = "HTTP/1.";
  const std::size_t n = std::min(bytes.size(), kStart.size());
  return bytes.substr(0, n) == kStart.substr(0, n);
}

std::string tailReport(const std::vector<std::string>& tail) {
  if (tail.empty()) return "";
  std::string out = "\nlast standard error lines:";
  for (const std::string& line : tail) out.append("\n  ").append(line);
  return out;
}

}  // namespace

base::Error Plugin::probe() {
  const std::chrono::milliseconds timeout =
      options_.Probe.Timeout.count() > 0 ? options_.Probe.Timeout : ProbeOptions().Timeout;
  const std::string name = "plugin " + options_.Executable;
  Request request{"OPTIONS", "*", {{"Vesh-Protocol", "1"}}, {}, nullptr, timeout};
  const std::string id = idPrefix_ + "-" + std::to_string(++nextId_);
  auto [encoded, encodeErr] =
      internal::encodeRequest(request, id, internal::RequestPart::kHead, timeout);
  if (encodeErr) return encodeErr;
  internal::Pending x;
  x.id = id;
  x.method = request.Method;
  x.what = "the handshake (OPTIONS *)";
  x.wire = std::move(encoded.wire);
  x.budgetAt = encoded.budgetAt;
  x.budgetLen = encoded.budgetLen;
  x.queued = internal::Clock::now();
  x.deadline = x.queued + timeout;
  x.timeout = timeout;

  base::Result<Response> answer;
  const bool queued = channel_->Enqueue(x);
  if (!queued) {
    // Its input closed before the first byte: it has ended already.
    (void)channel_->WaitExit(timeout);
  } else if (base::Error err = channel_->SettleFront()) {
    stopAll("stopped by the host");  // interrupted
    started_ = false;
    return err;
  } else {
    answer = channel_->PopFront();
  }
  // What the error adds once the process has been stopped: how it ended
  // and its last standard error lines, where the cause does not tell them.
  enum class Adds { kNothing, kTail, kExitAndTail };
  Adds adds = Adds::kExitAndTail;
  base::Error err;
  const std::string_view first = channel_->FirstBytes();
  if (!first.empty() && !startsLikeHttp(first)) {
    err = base::Error(name + ": not a plugin: first bytes " +
                      internal::quoteForError(first.substr(0, kQuotedBytes)));
  } else if (!queued) {
    err = base::Error(name + ": it ended before the handshake");
  } else if (answer.err) {
    // The channel's errors tell how the process ended, except at a
    // deadline, when it had not.
    err = answer.err;
    adds = err.kind() == base::ErrorKind::kDeadline ? Adds::kTail : Adds::kNothing;
  } else {
    err = judge(answer.value, name);
    adds = Adds::kNothing;
  }
  if (!err) return {};
  started_ = false;
  stopAll("stopped by the host");
  if (adds == Adds::kNothing) return err;
  std::string message = err.message();
  if (const auto exit = LastExit(); exit && adds == Adds::kExitAndTail) {
    message += "; " + exit->Describe();
  }
  return base::Error(message + tailReport(StderrTail()), err.kind());
}

// Reads the probe's answer into report_, or tells why it does not do.
base::Error Plugin::judge(const Response& res, const std::string& name) {
  PluginReport report;
  if (res.Status == 200) {
    if (base::Error err = ParseHandshake(res.Header("Vesh-Protocol"), res.Body, report)) {
      return base::Error(name + ": malformed handshake answer: " + err.message());
    }
  } else if (res.Status != 404) {  // 404: a plugin from before the handshake
    return base::Error(name + ": the handshake was answered with status " +
                       std::to_string(res.Status));
  }
  if (base::Error err = CheckReport(report, options_.Probe)) {
    return base::Error(name + ": " + err.message());
  }
  report_ = std::move(report);
  return {};
}

}  // namespace host
