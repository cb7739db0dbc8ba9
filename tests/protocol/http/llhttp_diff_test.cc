// Our request reader against llhttp, the reference parser, on one corpus:
// both must agree on which messages a byte stream holds (method, target,
// version, headers, body) and on whether it ends in an error. Every place
// where we mean to differ is listed in the corpus with its reason; a
// difference that is not listed, or a listed one that went away, fails.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <llhttp.h>

#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/request_reader.h"

namespace http {
namespace {

// One complete request in the form both parsers are brought to. The defaulted comparison covers
// each field, so header order counts too, and both sides must append headers sorted by name.
struct Message {
  std::string method, target;
  int major = 1, minor = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as normalised below
  std::string body;
  bool operator==(const Message&) const = default;
};

// What a whole stream came to. Only messages read to the end of their body are listed; one that
// breaks off shows solely as `failed`, so two parsers that give up at different points inside the
// same message still compare equal.
struct Outcome {
  std::vector<Message> messages;
  bool failed = false;  // the stream ended in an error (also inside a message)
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  std::string s;
  for (const Message& m : o.messages) {
    s += m.method + " " + m.target + " " + std::to_string(m.major) + "." + std::to_string(m.minor) +
         "\n";
    for (const auto& [k, v] : m.headers) s += "  " + k + ": " + v + "\n";
    // PrintToString quotes the body and escapes control bytes, so CR, LF or an empty body stay
    // visible in a failure report.
    s += "  body " + testing::PrintToString(m.body) + "\n";
  }
  return s + (o.failed ? "error" : "clean end");
}

// Reads requests with our reader until the stream ends or fails. One BufferedReader serves all of
// them, because bytes read ahead for one message may belong to the next.
Outcome ours(std::string_view wire) {
  Outcome out;
  auto in = std::make_shared<BufferedReader>(testsupport::BytesSource(std::string(wire)), 4096);
  for (;;) {
    auto [req, err] = ReadRequest(in);
    if (err) {
      // Running out of input between messages is the clean end; other errors, a cut-off message
      // among them, count as failure.
      out.failed = !err.IsEndOfInput();
      return out;
    }
    // The major version is filled in as 1 because only a minor version is taken from the request;
    // the corpus expects HTTP/2.0 to be refused before this point.
    Message m{req.method, req.target, 1, req.minorVersion, {}, {}};
    for (const auto& [k, vs] : req.headers) {
      for (const auto& v : vs) m.headers.emplace_back(k, v);
    }
    // The body is read to its end before the next ReadRequest, since both draw on the same stream
    // and the next request line starts where the body stops.
    auto [body, bodyErr] = base::ReadAll(*req.body);
    // A message whose body fails is dropped although its headers were fine. The llhttp side does
    // the same, as it records a message only on completion.
    if (bodyErr) {
      out.failed = true;
      return out;
    }
    m.body = std::move(body);
    out.messages.push_back(std::move(m));
  }
}

// llhttp reports names as sent and keeps every field; bring its view to the
// form our reader hands out, which is documented behaviour and not a
// difference: canonical names in key order, values in arrival order, "Host"
// left out, one "Content-Length" value, and
// "Cache-Control: no-cache" for a lone "Pragma: no-cache".
void normalise(Message& m, const std::vector<std::pair<std::string, std::string>>& raw) {
  // The map supplies the key order, and the vector under each key keeps the arrival order of
  // repeated fields.
  std::map<std::string, std::vector<std::string>> h;
  for (auto [k, v] : raw) {
    // A letter is raised at the start and after each '-', the others are lowered: "content-TYPE"
    // becomes "Content-Type". The casts to unsigned char are needed because toupper and tolower
    // are undefined for negative values.
    bool upper = true;
    for (char& c : k) {
      c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // Names that differ only in case meet here: "Accept: x" and "accept: y" become one key with
    // the values x, y.
    h[k].push_back(v);
  }
  h.erase("Host");
  // An existing key has at least one value, so resize(1) can only shorten the list and never adds
  // an empty value.
  if (auto cl = h.find("Content-Length"); cl != h.end()) cl->second.resize(1);
  if (auto p = h.find("Pragma");
      p != h.end() && p->second.front() == "no-cache" && !h.count("Cache-Control")) {
    h["Cache-Control"] = {"no-cache"};
  }
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) m.headers.emplace_back(k, v);
  }
}

// Everything the llhttp callbacks share during one run. `current`, `raw` and `inValue` belong to
// the message being parsed and are reset when the next begins; `out` collects results over the
// whole stream.
struct RefParser {
  Message current;
  std::vector<std::pair<std::string, std::string>> raw;
  // True once a value piece has arrived for the last entry of `raw`, which is how the name
  // callback knows that a new field starts.
  bool inValue = false;
  Outcome out;
};

// The callbacks are captureless lambdas, as llhttp takes plain function pointers, so the parser's
// data pointer is their only way to the state. It must be set before the first llhttp_execute.
RefParser& state(llhttp_t* p) { return *static_cast<RefParser*>(p->data); }

// Runs llhttp over the same bytes and builds an Outcome comparable with that of ours(). The
// callbacks gather one message at a time, and the loop below restarts the parser after each.
Outcome reference(std::string_view wire) {
  llhttp_settings_t settings;
  // Clears all callback slots, so the events not assigned below are simply skipped.
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* p) {
    state(p).current = {};
    state(p).raw.clear();
    state(p).inValue = false;
    return 0;
  };
  // llhttp may deliver a target, name, value or body in several pieces, so these callbacks append
  // and never assign.
  settings.on_url = [](llhttp_t* p, const char* at, size_t n) {
    state(p).current.target.append(at, n);
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, size_t n) {
    RefParser& s = state(p);
    // A name piece opens a new entry after a value or at the very start; otherwise it extends the
    // current name. For "A: b" then "C: d", the piece "C" finds inValue true and starts entry two.
    // An empty value must bring a callback as well, or "X-E:" followed by "X-T:" would merge into
    // the name "X-EX-T".
    if (s.inValue || s.raw.empty()) s.raw.emplace_back();
    s.inValue = false;
    s.raw.back().first.append(at, n);
    return 0;
  };
  settings.on_header_value = [](llhttp_t* p, const char* at, size_t n) {
    state(p).inValue = true;
    state(p).raw.back().second.append(at, n);
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* p) {
    RefParser& s = state(p);
    s.current.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p)));
    s.current.major = llhttp_get_http_major(p);
    s.current.minor = llhttp_get_http_minor(p);
    // Headers are fixed at this point. Trailer fields reach `raw` later and are not copied, so "T:
    // 1" in the "chunked" case does not appear among the headers.
    normalise(s.current, s.raw);
    // Zero matters here: llhttp reads 1 from this callback as "no body follows" and 2 as an
    // upgrade.
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, size_t n) {
    // Chunk framing is already removed, one call or more per chunk: the "chunked" case adds
    // "hello" and then "!", giving "hello!".
    state(p).current.body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    state(p).out.messages.push_back(state(p).current);
    // Pausing makes llhttp_execute return after each complete message, which the loop below
    // answers by resuming.
    return static_cast<int>(HPE_PAUSED);
  };

  RefParser s;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  // Our streams carry any number of messages whatever their version says.
  llhttp_set_lenient_keep_alive(&parser, 1);
  // This has to follow llhttp_init, which zeroes the whole parser and would wipe the pointer; the
  // lenient setting above depends on the same order.
  parser.data = &s;
  const char* pos = wire.data();
  const char* const end = wire.data() + wire.size();
  // Each round parses up to the next pause, an error or the end of the input.
  for (;;) {
    const llhttp_errno_t err = llhttp_execute(&parser, pos, end - pos);
    if (err == HPE_PAUSED) {
      // Parsing goes on from where the pause stopped, not from the start of the wire. Without the
      // resume call, the parser would keep returning the stored pause.
      pos = llhttp_get_error_pos(&parser);
      llhttp_resume(&parser);
      continue;
    }
    if (err == HPE_PAUSED_UPGRADE) return s.out;  // the rest is another protocol
    if (err != HPE_OK) {
      // Messages completed before the error stay in the outcome: "good then bad" yields /1
      // together with `failed`.
      s.out.failed = true;
      return s.out;
    }
    break;
  }
  // Having consumed all bytes is not enough. llhttp_finish reports an error when the input stops
  // inside a message, as in "truncated body", where 2 of 5 bytes arrive.
  s.out.failed = llhttp_finish(&parser) != HPE_OK;
  return s.out;
}

// How two outcomes relate, worked out in AgreesExceptWhereListed from the failure flags and the
// number of complete messages.
enum class Diff {
  kNone,
  kWeRefuse,  // llhttp accepts what we refuse
  kWeAccept,  // we accept what llhttp refuses
  kOther,     // both read it, differently
};

struct Case {
  const char* name;
  // A view rather than a C string, so that an entry can hold a NUL byte if it gives its length
  // explicitly, as "nul in value" does.
  std::string_view wire;
  // Entries on which both parsers agree leave out this field and the reason, so a new entry
  // without them claims agreement.
  Diff diff = Diff::kNone;
  const char* why = "";
};

// Each entry is a whole stream for fresh parsers. Declared lengths must match the bytes meant as
// body: in "bodies containing request text" the 19 bytes are exactly "GET /x HTTP/1.1" with its
// two line ends, so one message comes out, not two.
const Case kCorpus[] = {
    // Agreement on valid messages.
    {"simple get", "GET /items/42?full=1 HTTP/1.1\r\nHost: a\r\n\r\n"},
    {"http/1.0", "GET / HTTP/1.0\r\n\r\n"},
    {"headers in mixed case and repeated",
     "GET / HTTP/1.1\r\ncontent-TYPE: a\r\nAccept: x\r\naccept: y\r\nX-E:\r\nX-T: \tv \t\r\n\r\n"},
    {"pragma", "GET / HTTP/1.1\r\nPragma: no-cache\r\n\r\n"},
    {"content-length", "POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"},
    {"content-length zero", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
    {"chunked",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n1;a=b\r\n!\r\n0\r\nT: 1\r\n\r\n"},
    {"chunked upper hex",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "A\r\n0123456789\r\n0\r\n\r\n"},
    {"chunked in upper case", "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"},
    {"absolute form", "GET http://example.com:8080/a%20b?q=1 HTTP/1.1\r\n\r\n"},
    {"options asterisk", "OPTIONS * HTTP/1.1\r\n\r\n"},
    {"pipelined",
     "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
     "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
     "GET /4 HTTP/1.0\r\n\r\n"},
    {"obs-text value", "GET / HTTP/1.1\r\nX: \xc3\xa4\xff\r\n\r\n"},
    {"known extension method", "PURGE /x HTTP/1.1\r\n\r\n"},
    {"empty input", ""},
    {"leading zeros in length", "POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n1234567"},
    {"bodies containing request text",
     "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},
    {"del in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n"},
    {"tab in value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n"},

    // Agreement on refusals.
    {"bare LF line ends", "GET / HTTP/1.1\nA: b\n\n"},
    {"bare LF after header", "GET / HTTP/1.1\r\nA: b\n\r\n"},
    {"chunked twice",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"open quote in chunk extension",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1;a=\"b\r\nx\r\n0\r\n\r\n"},
    {"control in chunk extension",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1;a=\x01\r\nx\r\n0\r\n\r\n"},
    {"no colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n"},
    {"nul in value", std::string_view("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27)},
    {"cr in value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n"},
    {"control in target", "GET /\x01 HTTP/1.1\r\n\r\n"},
    {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
    {"non-numeric length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
    {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
    {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
    {"gzip only", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
    {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    {"chunk size overflow",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "fffffffffffffffff\r\n"},
    {"chunk data too long",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1\r\nab\r\n0\r\n\r\n"},
    {"truncated request line", "GET / HT"},
    {"truncated headers", "GET / HTTP/1.1\r\nA: b\r\n"},
    {"truncated body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"},
    {"truncated chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
    {"good then bad", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/9.9\r\n\r\n"},
    // A peer that frames by Content-Length would see a different end.
    {"content-length and chunked",
     "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"chunked then content-length",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 36\r\n\r\n"
     "0\r\n\r\nGET /x HTTP/1.1\r\n\r\n"},

    // Intended differences.
    {"identical lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
     Diff::kWeAccept,
     "RFC 9110 8.6 allows identical repeated Content-Length values to be merged; "
     "there is only one possible framing. llhttp refuses any repeat."},
    {"any token method", "FROB /x HTTP/1.1\r\n\r\n", Diff::kWeAccept,
     "A method is any token (RFC 9110 9.1); llhttp knows a fixed list."},
    {"minor version 9", "GET / HTTP/1.9\r\n\r\n", Diff::kWeAccept,
     "Any HTTP/1.x is read as HTTP/1.1 framing; llhttp knows 1.0 and 1.1 only."},
    {"blank before chunk extension",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1 ;a\r\nx\r\n0\r\n\r\n",
     Diff::kWeAccept,
     "RFC 9112 7.1.1 allows BWS before \";\" in a chunk line; llhttp 8.1 refuses it. Every "
     "reader ends the size at its first non-hex byte and the line at CR LF, so accepting "
     "it cannot frame a stream differently."},
    {"blanks around chunk extension name and value",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1; a = b\r\nx\r\n0\r\n\r\n",
     Diff::kWeAccept,
     "RFC 9112 7.1.1 allows BWS after \";\" and around \"=\"; llhttp 8.1 refuses it."},
    {"escaped quote in chunk extension",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1;a=\"b\\\"c\"\r\nx\r\n0\r\n\r\n",
     Diff::kWeAccept,
     "A quoted-string may hold a quoted-pair (RFC 9110 5.6.4); llhttp 8.1 refuses it."},
    {"empty chunk extension name",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1;=b\r\nx\r\n0\r\n\r\n",
     Diff::kWeRefuse, "A chunk extension name is a token, never empty (RFC 9112 7.1.1)."},
    {"empty chunk extension value",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "1;a=\r\nx\r\n0\r\n\r\n",
     Diff::kWeRefuse, "A chunk extension value is a token or quoted-string, never empty."},
    {"header-only field in a trailer",
     "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\nContent-Length: 5\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     Diff::kWeRefuse,
     "A field that means something only in a header section (RFC 9110 6.5.1) refuses the "
     "message: llhttp reads on here but ends the connection after a trailing "
     "\"Connection: close\", so readers differ on what follows."},
    {"http/0.9 request line", "GET /\r\n\r\n", Diff::kWeRefuse,
     "HTTP/0.9 simple requests have no headers and no framing; only HTTP/1.x is read."},
    {"http/2 version", "GET / HTTP/2.0\r\n\r\n", Diff::kWeRefuse,
     "Only HTTP/1.x messages are read; llhttp takes any one-digit major version."},
    {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", Diff::kWeRefuse,
     "RFC 9112 5.1: a server MUST reject whitespace between field name and colon; "
     "readers that keep or strip it see different names."},
    {"space in name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", Diff::kWeRefuse,
     "A field name is a token; this llhttp version keeps the space."},
    {"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Diff::kWeRefuse,
     "Obsolete line folding is refused (RFC 9112 5.2 allows a server to)."},
    {"fragment in target", "GET /a#f HTTP/1.1\r\n\r\n", Diff::kWeRefuse,
     "A fragment is never sent in a request target (RFC 9112 3.2)."},
    {"bad percent escape", "GET /%zz HTTP/1.1\r\n\r\n", Diff::kWeRefuse,
     "Targets are percent-decoded for routing; an invalid escape has no decoded form."},
    {"non-ascii target", "GET /\xc3\xa4 HTTP/1.1\r\n\r\n", Diff::kWeRefuse,
     "URIs are ASCII (RFC 3986); raw bytes above 0x7F must be percent-encoded."},
    {"asterisk with get", "GET * HTTP/1.1\r\n\r\n", Diff::kWeRefuse,
     "The asterisk form belongs to OPTIONS only (RFC 9112 3.2.4)."},
    {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     Diff::kWeRefuse,
     "Only \"chunked\" alone is supported: we could not decode gzip, and every extra "
     "coding is one more place for two readers to differ."},
    {"chunked in http/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     Diff::kWeRefuse,
     "RFC 9112 6.1: Transfer-Encoding in an HTTP/1.0 message means faulty framing."},
    {"connect", "CONNECT example.com:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", Diff::kOther,
     "There is no tunnel in this protocol: after CONNECT we read the next request, "
     "llhttp hands the rest of the stream over as tunnel data."},
    {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", Diff::kNone, ""},
};

TEST(LlhttpDifferential, AgreesExceptWhereListed) {
  for (const Case& c : kCorpus) {
    SCOPED_TRACE(c.name);
    const Outcome a = ours(c.wire);
    const Outcome b = reference(c.wire);
    Diff got = Diff::kNone;
    if (a == b) {
      // Agreement includes failing alike, provided the same messages were completed first.
      got = Diff::kNone;
    } else if (a.failed && !b.failed && a.messages.size() < b.messages.size()) {
      // "space before colon" lands here: we fail with no message, llhttp ends cleanly with one.
      got = Diff::kWeRefuse;
    } else if (!a.failed && b.failed && a.messages.size() > b.messages.size()) {
      // The mirror case, such as "any token method": one message from us, none and an error from
      // llhttp.
      got = Diff::kWeAccept;
    } else {
      // Takes whatever fits neither pattern, such as "connect", where both end cleanly but we hold
      // two messages and llhttp one.
      got = Diff::kOther;
    }
    // The casts make a mismatch print as numbers in enum order. Got 0 with 1 listed means that a
    // listed refusal no longer happens.
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.diff))
        << "ours:\n"
        << describe(a) << "\nllhttp:\n"
        << describe(b) << "\nlisted reason: " << c.why;
  }
}

// Both readers agree whatever way the bytes of the corpus are cut into reads.
TEST(LlhttpDifferential, OursIsIndependentOfDelivery) {
  // Only our reader runs here, twice per entry: once through ours() and once on a source that
  // hands out one byte per read. That puts a read boundary between every two bytes, inside CR LF
  // pairs and chunk sizes too.
  for (const Case& c : kCorpus) {
    SCOPED_TRACE(c.name);
    const Outcome whole = ours(c.wire);
    Outcome piecewise;
    auto in =
        std::make_shared<BufferedReader>(testsupport::BytesSource(std::string(c.wire), 1), 4096);
    // Records messages by the same rules as ours(), so a change to what is recorded there has to
    // be repeated here, or the two outcomes differ for reasons unrelated to delivery.
    for (;;) {
      auto [req, err] = ReadRequest(in);
      if (err) {
        piecewise.failed = !err.IsEndOfInput();
        // Leaves the loop without returning, so the comparison below also runs for streams that
        // fail.
        break;
      }
      Message m{req.method, req.target, 1, req.minorVersion, {}, {}};
      for (const auto& [k, vs] : req.headers) {
        for (const auto& v : vs) m.headers.emplace_back(k, v);
      }
      auto [body, bodyErr] = base::ReadAll(*req.body);
      if (bodyErr) {
        piecewise.failed = true;
        break;
      }
      m.body = body;
      piecewise.messages.push_back(std::move(m));
    }
    EXPECT_EQ(piecewise, whole) << describe(piecewise) << "\nvs\n" << describe(whole);
  }
}

}  // namespace
}  // namespace http
