// Builds responses from arbitrary statuses, header keys and values, bodies
// and body streams, serializes them, and checks that the bytes always form
// exactly one well-framed HTTP/1.1 response (by a structural check and by
// llhttp). The same input is also sniffed.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "vesh/protocol/http/sniff.h"
#include "vesh/protocol/protocol.h"

namespace {

// Hands out its data in pieces of at most step bytes and only then reports how it ended, so a
// failing stream fails after its last byte and not midway.
class StepInput : public base::InputStream {
 public:
  StepInput(std::string data, std::size_t step, bool fail)
      : data_(std::move(data)), step_(step), fail_(fail) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, fail_ ? base::Error("read failed") : base::EndOfInput()};
    // Ten bytes with a step of 4 and a large buffer come out as 4, 4 and 2; the next read gives 0
    // with the final error.
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t step_;
  bool fail_;
  std::size_t pos_ = 0;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

void checkSniff(std::string_view data) {
  const std::string type = http::DetectContentType(data);
  FUZZ_CHECK(!type.empty());
  // The sniffed type may depend on the first 512 bytes only; shorter input is compared with
  // itself, which still demands a repeatable answer.
  FUZZ_CHECK(type == http::DetectContentType(data.substr(0, 512)));
}

// Half the keys come from a list that repeats special names in lower case, the rest are up to 24
// arbitrary bytes, possibly none. The index range must follow the size of the list, here and in
// pickValue.
std::string pickKey(FuzzedDataProvider& in) {
  static const char* const kKeys[] = {"Content-Length", "Content-Type",      "Connection",
                                      "X-Request-Id",   "Transfer-Encoding", "Trailer",
                                      "content-length", "content-type",      "trailer"};
  if (in.ConsumeBool()) return kKeys[in.ConsumeIntegralInRange<std::size_t>(0, 8)];
  return in.ConsumeRandomLengthString(24);
}

std::string pickValue(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    static const char* const kValues[] = {"0", "3", "-1", " 12 ", "close", "chunked", "abc"};
    return kValues[in.ConsumeIntegralInRange<std::size_t>(0, 6)];
  }
  return in.ConsumeRandomLengthString(48);
}

// Checks the head line by line; returns the declared length, if any.
std::optional<std::uint64_t> checkHead(std::string_view head, std::int64_t status) {
  // The head must still hold the line break of its last line, since each search below relies on
  // finding one. With no headers, eol + 2 equals the size and the loop does not run.
  const std::size_t eol = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 " takes 9 characters, so the code sits at 9 to 11 and a space at 12. The minimum of
  // 13 lets the reason phrase be empty.
  FUZZ_CHECK(statusLine.starts_with("HTTP/1.1 ") && statusLine.size() >= 13 &&
             statusLine[12] == ' ');
  int code = 0;
  // The code always fills three places: status 7 has to appear as "007", which reads back as 7.
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, code);
  FUZZ_CHECK(code == (status == 0 ? 200 : status));
  std::optional<std::uint64_t> length;
  for (std::size_t pos = eol + 2; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    FUZZ_CHECK(isToken(name));
    // "trailer" in another spelling is an ordinary header.
    FUZZ_CHECK(!equalsIgnoreCase(name, "Transfer-Encoding") && name != "Trailer");
    // A stray CR or LF inside a value fails here, while the unsigned cast lets bytes from 0x80 up
    // pass.
    for (char c : value) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (equalsIgnoreCase(name, "Content-Length")) {
      FUZZ_CHECK(!length);  // never two lengths
      std::uint64_t n = 0;
      // Parsing into an unsigned type fails on "-1", "abc" and numbers beyond 64 bits, so none of
      // them may reach the wire as a length.
      FUZZ_CHECK(std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc());
      length = n;
    }
  }
  return length;
}

struct Parsed {
  std::string body;
  int messages = 0;
  int status = 0;
};

// The callbacks capture nothing and reach the result through parser.data, which is set after
// llhttp_init because that call clears the struct. Body bytes may arrive in several pieces, hence
// the append.
Parsed parseWithLlhttp(std::string_view wire, llhttp_errno_t& err) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<Parsed*>(p->data)->body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    auto* r = static_cast<Parsed*>(p->data);
    ++r->messages;
    r->status = p->status_code;
    return 0;
  };
  Parsed parsed;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_RESPONSE, &settings);
  parser.data = &parsed;
  err = llhttp_execute(&parser, wire.data(), wire.size());
  // A response without a length runs until the connection closes, so its message completes only in
  // this call. An earlier error is kept.
  if (err == HPE_OK) err = llhttp_finish(&parser);
  return parsed;
}

}  // namespace

// The order of the Consume calls decides what each input means; changing it gives saved inputs a
// different meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkSniff(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  protocol::Response res;
  // The narrow range keeps landing just outside both ends of 0 to 999.
  res.Status = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-2, 1001)
                                : in.ConsumeIntegral<std::int16_t>();
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    std::vector<std::string> values;
    for (int v = in.ConsumeIntegralInRange(0, 3); v > 0; --v) values.push_back(pickValue(in));
    res.Headers[pickKey(in)] = std::move(values);
  }
  res.TransactionID = in.ConsumeRandomLengthString(24);
  const bool hasBody = in.ConsumeBool();
  const bool failing = in.ConsumeBool() && in.ConsumeBool();
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 700);
  const std::string body = in.ConsumeRemainingBytesAsString();
  // The stream gets its own copy, leaving body intact for the comparison below.
  if (hasBody) res.Body = std::make_shared<StepInput>(body, step, failing);

  base::StringOutputStream out;
  const base::Error err = http::responseSerializeRaw(res, out);
  const std::string& wire = out.data();
  // A failed read must surface before anything is written, and its error must win even when the
  // status is out of range too.
  if (hasBody && failing) {
    FUZZ_CHECK(err.message() == "read failed" && wire.empty());
    return 0;
  }
  if (res.Status < 0 || res.Status > 999) {
    FUZZ_CHECK(err && wire.empty());
    return 0;
  }

  const std::size_t headEnd = wire.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos);
  // The head keeps the line break of its last line, as checkHead needs, and the body starts after
  // all four bytes.
  const std::string_view head = std::string_view(wire).substr(0, headEnd + 2);
  const std::string_view sent = std::string_view(wire).substr(headEnd + 4);
  const std::string_view given = hasBody ? std::string_view(body) : std::string_view();
  const std::optional<std::uint64_t> length = checkHead(head, res.Status);
  if (length && *length > 0) {
    // With a declared 3, "hello" must go out as "hel" with an error and "hi" as "hi" with an
    // error; only a body of exactly 3 bytes succeeds.
    FUZZ_CHECK(sent == given.substr(0, *length));
    FUZZ_CHECK(static_cast<bool>(err) == (*length != given.size()));
  } else {
    FUZZ_CHECK(!err && sent == given);
  }

  // Statuses whose responses carry no body by definition, and any body
  // sent with them, are not one message to a parser; nor is a body shorter
  // than its declared length.
  const std::int64_t code = res.Status == 0 ? 200 : res.Status;
  if (code < 200 || code == 204 || code == 304 || err) return 0;
  llhttp_errno_t perr = HPE_OK;
  const Parsed parsed = parseWithLlhttp(wire, perr);
  // The reason and the raw bytes are printed first, so that they are on stderr when the next check
  // fails.
  if (perr != HPE_OK) {
    std::fprintf(stderr, "llhttp: %s\n", llhttp_errno_name(perr));
    std::fwrite(wire.data(), 1, wire.size(), stderr);
  }
  FUZZ_CHECK(perr == HPE_OK && parsed.messages == 1 && parsed.status == code);
  FUZZ_CHECK(parsed.body == sent);
  return 0;
}
