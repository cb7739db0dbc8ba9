#include "vesh/host/response.h"

#include <algorithm>
#include <utility>

#include "vesh/base/ascii.h"
#include "vesh/base/format.h"
#include "vesh/host/internal/wire.h"

namespace host {
namespace {

// The first bytes of every status line; '#' stands for the minor version,
// 0 or 1 (llhttp, for one, refuses any other).
constexpr std::string_view kStatusStart = "HTTP/1.# ";
constexpr std::size_t kMaxChunkLine = 4096;  // size, extensions and line end
// How much of a body framed by Content-Length is reserved when its head
// arrives; the rest of a longer one is reserved once its bytes come, so a
// length that nothing follows costs little. A body that grew by appends
// would be copied, and its fresh pages faulted in, at each doubling.
constexpr std::uint64_t kReserveAhead = 1 << 20;

[[gnu::hot]] bool startsLikeStatusLine(std::string_view line, std::size_t from) {
  for (std::size_t i = from; i < std::min(line.size(), kStatusStart.size()); ++i) {
    const bool ok =
        kStatusStart[i] == '#' ? line[i] == '0' || line[i] == '1' : line[i] == kStatusStart[i];
    if (!ok) return false;
  }
  return true;
}

[[gnu::hot]] bool hasBody(std::string_view method, int status) {
  return method != "HEAD" && status != 204 && status != 304 && (status < 100 || status > 199);
}

}  // namespace

[[gnu::hot]] std::string_view FieldValue(const Fields& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (base::EqualsIgnoreCase(f.Name, name)) return f.Value;
  }
  return {};
}

[[gnu::hot]] void ResponseReader::Begin(std::string_view method, Body body) {
  state_ = State::kHead;
  pass_ = body == Body::kPass;
  passed_ = {};
  headRequest_ = method == "HEAD";
  line_.clear();
  trailerBytes_ = 0;
  remaining_ = 0;
  bodySize_ = 0;
  overLimit_ = false;
  response_ = Response();
}

base::Error ResponseReader::fail(base::Error err) {
  state_ = State::kFailed;
  line_.clear();
  return err;
}

[[gnu::hot]] base::Result<std::size_t> ResponseReader::Feed(std::string_view bytes) {
  std::size_t used = 0;
  passed_ = {};
  while (used < bytes.size() && passed_.empty()) {
    const std::string_view rest = bytes.substr(used);
    base::Result<std::size_t> step;
    switch (state_) {
      case State::kHead: step = feedHead(rest); break;
      case State::kFixed:
      case State::kChunkData: {
        const std::size_t n = takeBody(
            rest, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size())));
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::kFixed ? State::kDone : State::kChunkDataEnd;
        step.value = n;
        break;
      }
      case State::kToEnd: step.value = takeBody(rest, rest.size()); break;
      case State::kChunkSize: step = feedChunkLine(rest); break;
      case State::kChunkDataEnd: step = feedChunkDataEnd(rest); break;
      case State::kTrailers: step = feedTrailers(rest); break;
      case State::kIdle:
      case State::kDone:
      case State::kFailed: return {used, {}};
    }
    used += step.value;
    if (step.err) return {used, step.err};
  }
  // A response without a body is complete with its header block; say so
  // even when no further byte arrives.
  return {used, {}};
}

// The length of the header block at the front of `bytes`, its empty line
// included, when it is all there and passes every check the line-by-line
// reading below makes on the way (the bound, the status line's start, CR
// before each LF); else 0, and the careful way reads it, failing where it
// must. The answer to a small call comes in one read, and this spares it a
// copy and the checks of each line on its own.
[[gnu::hot]] std::size_t ResponseReader::wholeHead(std::string_view bytes) const {
  if (!line_.empty()) return 0;
  // One pass over the line ends: each must follow a CR, and the first that
  // follows an empty line ends the block (its CR LF CR LF).
  const std::string_view scan = bytes.substr(0, limits_.MaxHeaderBytes);
  for (std::size_t lf = scan.find('\n'); lf != std::string_view::npos;
       lf = scan.find('\n', lf + 1)) {
    if (lf == 0 || scan[lf - 1] != '\r') return 0;
    if (lf >= 3 && scan[lf - 2] == '\n') {
      return startsLikeStatusLine(scan, 0) ? lf + 1 : 0;
    }
  }
  return 0;
}

[[gnu::hot]] base::Result<std::size_t> ResponseReader::feedHead(std::string_view bytes) {
  if (const std::size_t whole = wholeHead(bytes)) {
    return {whole, headComplete(bytes.substr(0, whole - 4))};
  }
  const std::size_t newline = bytes.find('\n');
  const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  if (line_.size() + take > limits_.MaxHeaderBytes) {
    return {take, fail(base::Error(base::Sprintf("response header block larger than %d bytes",
                                                 {limits_.MaxHeaderBytes}),
                                   base::ErrorKind::kTooLarge))};
  }
  const std::size_t checked = line_.size();
  line_.append(bytes.substr(0, take));
  // Garbage fails at once: a stream that never sends a line end must not
  // keep the reader waiting for one.
  if (checked < kStatusStart.size() && !startsLikeStatusLine(line_, checked)) {
    return {take, fail(base::Error("not an HTTP/1.0 or 1.1 response: " +
                                   internal::quoteForError(line_)))};
  }
  if (newline == std::string_view::npos) return {take, {}};
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    const std::size_t lineStart = line_.find_last_of('\n', line_.size() - 2);
    const std::string_view last =
        std::string_view(line_).substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    return {take,
            fail(base::Error("response line ends in a bare LF: " + internal::quoteForError(last)))};
  }
  if (!line_.ends_with("\r\n\r\n")) return {take, {}};
  return {take, headComplete(std::string_view(line_).substr(0, line_.size() - 4))};
}

// `block`: the header block without its empty line, in line_ or in the
// bytes fed.
[[gnu::hot]] base::Error ResponseReader::headComplete(std::string_view block) {
  Interim head;
  if (base::Error err = internal::parseHead(block, head, response_.MinorVersion)) {
    return fail(std::move(err));
  }
  line_.clear();
  auto [framing, framingErr] = internal::framingOf(head.Headers, response_.MinorVersion);
  if (framingErr) return fail(std::move(framingErr));
  if (head.Status == 101) return fail(base::Error("unsupported status 101 Switching Protocols"));
  if (head.Status < 200) {
    // HTTP/1.0 has no interim answers; a reader that knew only 1.0 would
    // take this one for the final answer.
    if (response_.MinorVersion == 0) {
      return fail(
          base::Error(base::Sprintf("interim status %d in an HTTP/1.0 response", {head.Status})));
    }
    if (response_.Interims.size() >= limits_.MaxInterims) {
      return fail(base::Error(
          base::Sprintf("more than %d interim (1xx) responses", {limits_.MaxInterims})));
    }
    response_.Interims.push_back(std::move(head));
    return {};  // the final answer follows
  }
  response_.Status = head.Status;
  response_.Reason = std::move(head.Reason);
  response_.Headers = std::move(head.Headers);
  chooseFraming(framing);
  return {};
}

[[gnu::hot]] void ResponseReader::chooseFraming(const http1::Framing& framing) {
  response_.LastOnStream = internal::endsStream(response_.Headers, response_.MinorVersion);
  if (!hasBody(headRequest_ ? "HEAD" : "", response_.Status)) {
    state_ = State::kDone;
    return;
  }
  switch (framing.body) {
    case http1::BodyFraming::kChunked: state_ = State::kChunkSize; break;
    case http1::BodyFraming::kLength:
      remaining_ = framing.length;
      state_ = remaining_ == 0 ? State::kDone : State::kFixed;
      if (remaining_ <= limits_.MaxBodyBytes) {
        response_.Body.reserve(static_cast<std::size_t>(std::min(remaining_, kReserveAhead)));
      }
      break;
    case http1::BodyFraming::kToEnd:
      state_ = State::kToEnd;
      response_.LastOnStream = true;
      break;
  }
}

[[gnu::hot]] std::size_t ResponseReader::takeBody(std::string_view bytes, std::size_t count) {
  if (pass_) {
    passed_ = bytes.substr(0, count);
    return count;
  }
  bodySize_ += count;
  if (bodySize_ > limits_.MaxBodyBytes) {
    overLimit_ = true;
    response_.Body.clear();
    response_.Body.shrink_to_fit();
  }
  if (overLimit_) return count;
  std::string& body = response_.Body;
  // remaining_ still counts these bytes.
  const std::uint64_t whole = body.size() + remaining_;
  if (state_ == State::kFixed && body.size() + count > body.capacity() &&
      whole <= limits_.MaxBodyBytes) {
    body.reserve(static_cast<std::size_t>(whole));
  }
  body.append(bytes.substr(0, count));
  return count;
}

base::Result<std::size_t> ResponseReader::feedChunkLine(std::string_view bytes) {
  const std::size_t newline = bytes.find('\n');
  const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  if (line_.size() + take > kMaxChunkLine) {
    return {take, fail(base::Error("chunk size line too long"))};
  }
  line_.append(bytes.substr(0, take));
  if (newline == std::string_view::npos) return {take, {}};
  if (!line_.ends_with("\r\n")) {
    return {take, fail(base::Error("chunk size line ends in a bare LF"))};
  }
  // Extensions carry nothing we use, but must be well formed.
  const http1::ChunkLine chunk =
      http1::ParseChunkLine(std::string_view(line_).substr(0, line_.size() - 2));
  if (chunk.fault != http1::ChunkFault::kNone) {
    return {take, fail(base::Error("invalid chunk size " + internal::quoteForError(line_)))};
  }
  line_.clear();
  remaining_ = chunk.size;
  state_ = chunk.size == 0 ? State::kTrailers : State::kChunkData;
  return {take, {}};
}

base::Result<std::size_t> ResponseReader::feedChunkDataEnd(std::string_view bytes) {
  // Exactly CR LF after the data; gather both bytes even when split.
  const std::size_t take = std::min<std::size_t>(2 - line_.size(), bytes.size());
  line_.append(bytes.substr(0, take));
  if (line_.size() < 2) return {take, {}};
  if (line_ != "\r\n") return {take, fail(base::Error("chunk data not followed by CR LF"))};
  line_.clear();
  state_ = State::kChunkSize;
  return {take, {}};
}

base::Result<std::size_t> ResponseReader::feedTrailers(std::string_view bytes) {
  // Trailer fields are checked like header fields and kept apart from them:
  // one that means something only in a header section fails the answer
  // (vesh/http1/http1.h).
  const std::size_t newline = bytes.find('\n');
  const std::size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  trailerBytes_ += take;
  if (trailerBytes_ > limits_.MaxHeaderBytes) {
    return {take,
            fail(base::Error("response trailer block too large", base::ErrorKind::kTooLarge))};
  }
  line_.append(bytes.substr(0, take));
  if (newline == std::string_view::npos) return {take, {}};
  if (!line_.ends_with("\r\n")) return {take, fail(base::Error("trailer line ends in a bare LF"))};
  if (line_ == "\r\n") {
    line_.clear();
    state_ = State::kDone;
    return {take, {}};
  }
  Fields& trailers = response_.Trailers;
  base::Error err =
      internal::parseField(std::string_view(line_).substr(0, line_.size() - 2), trailers);
  line_.clear();
  if (err) return {take, fail(std::move(err))};
  const std::string& name = trailers.back().Name;
  if (http1::IsHeaderOnlyField(name)) {
    return {take, fail(base::Error(name + " in a trailer (a header-only field)"))};
  }
  return {take, {}};
}

base::Error ResponseReader::End() {
  switch (state_) {
    case State::kToEnd: state_ = State::kDone; return {};
    case State::kHead:
      if (line_.empty() && response_.Interims.empty()) return fail(base::EndOfInput());
      [[fallthrough]];
    case State::kFixed:
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkDataEnd:
    case State::kTrailers: return fail(base::UnexpectedEnd());
    case State::kIdle:
    case State::kDone:
    case State::kFailed: return {};
  }
  return {};
}

[[gnu::hot]] base::Result<Response> ResponseReader::Take() {
  state_ = State::kIdle;
  // Moved out once, in place; what is left in response_ is reset by the
  // next Begin, and nothing reads it before (Head needs a head read).
  base::Result<Response> out{std::move(response_), {}};
  if (overLimit_) {
    overLimit_ = false;
    out.err =
        base::Error(base::Sprintf("response body larger than %d bytes", {limits_.MaxBodyBytes}),
                    base::ErrorKind::kTooLarge);
  }
  return out;
}

}  // namespace host
