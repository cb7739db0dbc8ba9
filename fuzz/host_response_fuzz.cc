// Feeds arbitrary bytes to the host's response reader as a stream of
// answers, in pieces of varying size, some of them to HEAD requests, with
// and without small bounds. Any crash, leak, hang or undefined behaviour is
// a bug, and so is any answer we accept that llhttp, reading the same bytes
// as a client, frames differently, or whose trailer, as llhttp reads it,
// holds a field of the header section only (such answers are refused).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <llhttp.h>

#include "fuzz_check.h"
#include "vesh/host/response.h"

namespace {

struct Message {
  int status = 0;
  std::string body;
};

struct Expectation {
  std::vector<bool> head;  // per final answer: was it a HEAD request's
  std::size_t finals = 0;  // final answers seen so far by llhttp
  std::vector<Message> messages;
  bool inTrailer = false;  // llhttp's field callbacks now come from a trailer
  std::string field;
  std::string headerOnlyTrailer;  // the first such trailer field llhttp saw
};

// What llhttp makes of `wire` read as responses: every message, interim
// ones included; false when it reports an error.
bool parseWithLlhttp(std::string_view wire, bool endOfStream, Expectation& e) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* p) {
    auto* e = static_cast<Expectation*>(p->data);
    e->messages.emplace_back();
    e->inTrailer = false;
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<Expectation*>(p->data)->field.append(at, n);
    return 0;
  };
  settings.on_header_field_complete = [](llhttp_t* p) {
    auto* e = static_cast<Expectation*>(p->data);
    if (e->inTrailer && e->headerOnlyTrailer.empty() && HeaderOnlyField(e->field)) {
      e->headerOnlyTrailer = e->field;
    }
    e->field.clear();
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* p) {
    auto* e = static_cast<Expectation*>(p->data);
    e->inTrailer = true;
    e->messages.back().status = p->status_code;
    // llhttp 8.1 reads a Content-Length body after 1xx, 204 and 304, where
    // RFC 7230 section 3.3.3 (and our reader) has none: tell it so, as for
    // HEAD. 1: this message has no body.
    if (p->status_code < 200) return 1;
    const bool head = e->finals < e->head.size() && e->head[e->finals];
    ++e->finals;
    return head || p->status_code == 204 || p->status_code == 304 ? 1 : 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, std::size_t n) {
    static_cast<Expectation*>(p->data)->messages.back().body.append(at, n);
    return 0;
  };
  llhttp_t parser;
  llhttp_init(&parser, HTTP_RESPONSE, &settings);
  parser.data = &e;
  llhttp_errno_t err = llhttp_execute(&parser, wire.data(), wire.size());
  if (err == HPE_OK && endOfStream) err = llhttp_finish(&parser);
  if (err != HPE_OK) {
    std::fprintf(stderr, "llhttp: %s at byte %zu\n", llhttp_get_error_reason(&parser),
                 static_cast<std::size_t>(llhttp_get_error_pos(&parser) - wire.data()));
  }
  return err == HPE_OK;
}

// Where llhttp 8.1 departs from RFC 9110/9112 and our reader does not: it
// refuses a tab around a Content-Length value and does not see "chunked"
// with one behind it (tabs are optional white space there), it refuses
// blanks around ";" and "=" and quoted-pairs in chunk extensions, and it
// refuses identical Content-Length values repeated (which RFC 9110 section
// 8.6 lets us merge). No comparison for such streams.
bool llhttpQuirk(std::string_view wire) {
  int lengths = 0;  // Content-Length lines in the current head
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t end = std::min(wire.find("\r\n", at), wire.size());
    const std::string_view line = wire.substr(at, end - at);
    at = end + 2;
    if (line.empty()) lengths = 0;
    const std::size_t hex = line.find_first_not_of("0123456789abcdefABCDEF");
    if (hex != 0 && hex != std::string_view::npos &&
        (line[hex] == ';' || line[hex] == ' ' || line[hex] == '\t')) {
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length" && ++lengths > 1) return true;
    if (line.find('\t') == std::string_view::npos) continue;
    if (name == "content-length" || name == "transfer-encoding") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t piece = data[0] == 0 ? 4096 : data[0];
  const std::uint8_t headMask = data[1];
  host::ResponseLimits limits;
  if (data[2] & 1) {
    limits.MaxHeaderBytes = 128;
    limits.MaxBodyBytes = 16;
    limits.MaxInterims = 2;
  }
  const std::string_view wire(reinterpret_cast<const char*>(data) + 3, size - 3);

  host::ResponseReader reader(limits);
  std::vector<host::Response> answers;
  std::vector<bool> heads;
  std::size_t pos = 0;
  std::size_t acceptedEnd = 0;  // where the last accepted answer ends
  bool clean = true;
  bool endOfStream = false;  // the last answer ran to the end of the stream
  bool bounded = false;      // an answer was dropped for its size
  // A plugin on the plain response writer sends "Connection: close" with a
  // 100 Continue (it has no length); we read on, llhttp stops: no comparison.
  bool closingInterim = false;
  for (std::size_t i = 0; pos < wire.size() && clean; ++i) {
    const bool head = (headMask >> (i % 8)) & 1;
    reader.Begin(head ? "HEAD" : "GET");
    while (!reader.Complete() && pos < wire.size()) {
      const std::string_view next = wire.substr(pos, std::min(piece, wire.size() - pos));
      auto [n, err] = reader.Feed(next);
      FUZZ_CHECK(n <= next.size());
      pos += n;
      if (err) {
        clean = false;
        break;
      }
      FUZZ_CHECK(n == next.size() || reader.Complete());  // stops only at an answer's end
    }
    if (!clean) break;
    if (!reader.Complete()) {
      if (reader.End()) {
        clean = false;
        break;
      }
      endOfStream = true;
    }
    auto [res, err] = reader.Take();
    if (err) {
      FUZZ_CHECK(err.kind() == base::ErrorKind::kTooLarge && res.Body.empty());
      bounded = true;
    }
    FUZZ_CHECK(res.Status >= 200 && res.Status <= 999);
    FUZZ_CHECK(res.Body.size() <= limits.MaxBodyBytes);
    FUZZ_CHECK(res.Interims.size() <= limits.MaxInterims);
    for (const host::Interim& i : res.Interims) {
      closingInterim = closingInterim || !host::FieldValue(i.Headers, "Connection").empty();
    }
    answers.push_back(std::move(res));
    heads.push_back(head);
    acceptedEnd = pos;
    if (answers.back().LastOnStream) break;  // the host reads nothing after it
  }
  if (answers.empty() || bounded || closingInterim || llhttpQuirk(wire.substr(0, acceptedEnd))) {
    return 0;
  }

  // Everything we accepted, llhttp must read as the same messages.
  Expectation e;
  e.head = heads;
  FUZZ_CHECK(parseWithLlhttp(wire.substr(0, acceptedEnd), endOfStream, e));
  if (!e.headerOnlyTrailer.empty()) {
    std::fprintf(stderr, "accepted a trailer holding %s\n", e.headerOnlyTrailer.c_str());
  }
  FUZZ_CHECK(e.headerOnlyTrailer.empty());
  std::size_t m = 0;
  for (const host::Response& r : answers) {
    for (const host::Interim& i : r.Interims) {
      FUZZ_CHECK(m < e.messages.size() && e.messages[m].status == i.Status);
      ++m;
    }
    FUZZ_CHECK(m < e.messages.size());
    FUZZ_CHECK(e.messages[m].status == r.Status);
    FUZZ_CHECK(e.messages[m].body == r.Body);
    ++m;
  }
  FUZZ_CHECK(m == e.messages.size());
  return 0;
}
