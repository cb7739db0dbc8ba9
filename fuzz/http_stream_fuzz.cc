// Streams answers from random sequences of writes (pushed) or reads
// (pulled), with random failures, stops and declared lengths, and checks the
// bytes against llhttp: a complete answer is exactly one message with the
// body given; a failure reported in the trailer is one complete message
// whose trailer names the error; any other failure leaves a message that
// llhttp never sees complete, so no client takes it for a whole answer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <llhttp.h>

#include "fuzz_check.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"

namespace {

constexpr std::string_view kTrailerKey = "Ostrevan-Plugin-Error-Code";

// The parts a producer writes or a body stream reads, in order.
struct Script {
  std::vector<std::string> parts;
  std::optional<std::size_t> failAfter;  // fails once this many parts are out
  std::string failure;
};

class ScriptInput : public base::InputStream {
 public:
  explicit ScriptInput(const Script& script) : script_(script) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (script_.failAfter && next_ == *script_.failAfter) {
        return {0, base::Error(script_.failure)};
      }
      if (next_ == script_.parts.size()) return {0, base::EndOfInput()};
      const std::string& part = script_.parts[next_];
      if (part.empty()) {  // a read never hands out nothing without an error
        ++next_;
        continue;
      }
      const std::size_t n = std::min(buf.size(), part.size() - pos_);
      std::copy_n(part.data() + pos_, n, buf.data());
      pos_ += n;
      if (pos_ == part.size()) {
        ++next_;
        pos_ = 0;
      }
      return {n, {}};
    }
  }

 private:
  const Script& script_;
  std::size_t next_ = 0;
  std::size_t pos_ = 0;
};

struct Parsed {
  std::string body;
  std::string field;  // the header or trailer field being read
  std::string errorTrailer;
  bool complete = false;
  bool inTrailer = false;
  bool head = false;  // the answer to HEAD: no body follows its head
};

Parsed parse(std::string_view wire, bool head, llhttp_errno_t& err) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<Parsed*>(p->data)->body.append(at, n);
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<Parsed*>(p->data)->field.assign(at, n);
    return 0;
  };
  settings.on_header_value = [](llhttp_t* p, const char* at, std::size_t n) {
    auto* r = static_cast<Parsed*>(p->data);
    if (r->inTrailer && r->field == kTrailerKey) r->errorTrailer.append(at, n);
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* p) {
    return static_cast<Parsed*>(p->data)->head ? 1 : 0;  // 1: skip the body
  };
  settings.on_chunk_header = [](llhttp_t* p) {
    auto* r = static_cast<Parsed*>(p->data);
    r->inTrailer = p->content_length == 0;  // the last chunk: trailers follow
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    static_cast<Parsed*>(p->data)->complete = true;
    return static_cast<int>(HPE_PAUSED);  // one message only; what follows is not ours
  };
  Parsed parsed;
  parsed.head = head;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_RESPONSE, &settings);
  parser.data = &parsed;
  err = llhttp_execute(&parser, wire.data(), wire.size());
  if (err == HPE_PAUSED) err = HPE_OK;
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool push = in.ConsumeBool();
  const bool trailers = in.ConsumeBool();
  const bool body = in.ConsumeIntegralInRange(0, 7) != 0;
  Script script;
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    script.parts.push_back(in.ConsumeRandomLengthString(300));
  }
  if (in.ConsumeBool()) {
    script.failAfter = in.ConsumeIntegralInRange<std::size_t>(0, script.parts.size());
    script.failure = in.ConsumeRandomLengthString(40);
    if (script.failure.empty()) script.failure = "failed";
  }
  std::optional<int> stopAt;  // the stop check that reports a stop
  if (in.ConsumeIntegralInRange(0, 3) == 0) stopAt = in.ConsumeIntegralInRange(0, 12);
  std::string whole;
  for (const std::string& p : script.parts) whole += p;
  std::optional<std::uint64_t> length;
  if (in.ConsumeBool()) {
    length = whole.size();
    if (in.ConsumeBool()) length = in.ConsumeIntegralInRange<std::uint64_t>(0, whole.size() + 5);
  }
  const std::string contentType = in.ConsumeBool() ? in.ConsumeRandomLengthString(20) : "";

  protocol::Response res;
  res.TransactionID = "fuzz";
  if (!contentType.empty()) res.Headers.SetKeyValue("Content-Type", contentType);
  int produced = 0;
  ScriptInput input(script);
  if (push) {
    res.Stream = protocol::StreamedBody{length, [&](base::OutputStream& out) -> base::Error {
                                          ++produced;
                                          for (std::size_t i = 0; i < script.parts.size(); ++i) {
                                            if (script.failAfter && i == *script.failAfter) break;
                                            if (base::Error e = out.Write(script.parts[i])) {
                                              return e;
                                            }
                                          }
                                          if (script.failAfter) {
                                            return base::Error(script.failure);
                                          }
                                          return {};
                                        }};
  } else {
    res.Body = std::shared_ptr<base::InputStream>(&input, [](base::InputStream*) {});
    res.Stream = protocol::StreamedBody{length, nullptr};
  }
  int checks = 0;
  const auto stopped = [&]() -> base::Error {
    if (stopAt && checks++ >= *stopAt) return base::Error("stopped");
    return {};
  };

  base::StringOutputStream out;
  const http::StreamOutcome got = http::WriteStreamedResponse(
      res, out, {.body = body, .trailers = trailers, .stopped = stopped});
  const std::string& wire = out.data();
  FUZZ_CHECK(!got.writeErr);
  FUZZ_CHECK(got.bytes <= whole.size());
  if (!body) {
    FUZZ_CHECK(produced == 0 && !got.bodyErr && wire.ends_with("\r\n\r\n"));
  }
  FUZZ_CHECK(wire.find("\r\n\r\n") != std::string::npos);

  llhttp_errno_t err = HPE_OK;
  const Parsed parsed = parse(wire, !body, err);
  if (err != HPE_OK) {
    std::fprintf(stderr, "llhttp: %s\n", llhttp_errno_name(err));
    std::fwrite(wire.data(), 1, wire.size(), stderr);
  }
  FUZZ_CHECK(err == HPE_OK);
  if (!body) {
    FUZZ_CHECK(parsed.complete);
    return 0;
  }
  // What went out is what the producer or the stream gave, in order.
  FUZZ_CHECK(std::string_view(whole).starts_with(parsed.body));
  FUZZ_CHECK(parsed.body.size() == got.bytes);
  if (!got.bodyErr) {
    FUZZ_CHECK(parsed.complete && parsed.body == whole && parsed.errorTrailer.empty());
    FUZZ_CHECK(!length || *length == whole.size());
    FUZZ_CHECK(!script.failAfter);
  } else if (got.reported) {
    FUZZ_CHECK(trailers && !length && parsed.complete && !parsed.errorTrailer.empty());
  } else {
    // Cut short: never a whole answer, unless a failure came after every
    // declared byte was out, which the framing has no room to tell.
    FUZZ_CHECK(!parsed.complete || (length && got.bytes == *length));
  }
  return 0;
}
