/*
 * Feeds raw bytes to the HTTP request reader through in-memory streams and compares the parsed
 * head, the body and the error text with what is expected. A test wraps a byte source in a shared
 * BufferedReader and calls ReadRequest on it, then drains or skips the body before it asks for the
 * next request, because head, body and following request come from the same stream position.
 * Table-driven tests cover the grammar, the framing and the limits. Randomized ones use a
 * one-byte-per-read delivery, a plain byte-by-byte spelling or a fresh record as the yardstick for
 * the faster paths. Their generators start from fixed seeds, so a failing round comes back on the
 * next run.
 */
#include "vesh/protocol/http/request_reader.h"

#include <cctype>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/chunked.h"
#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/buffered_reader.h"

namespace http {
namespace {

using namespace std::string_view_literals;
using testsupport::BytesSource;
using testsupport::ScriptedSource;

// The reader is shared because a request's body goes on reading from it after ReadRequest has
// returned. Tests that pass a temporary here and read the body later rely on the request keeping
// it alive; tests that read several requests hold on to the pointer themselves.
std::shared_ptr<BufferedReader> reader(std::string input, std::size_t size = 4096) {
  return std::make_shared<BufferedReader>(BytesSource(std::move(input)), size);
}

// "Name: v1|v2" per header, in key order.
std::string render(const protocol::Headers& h) {
  std::string out;
  for (const auto& [k, vs] : h) {
    out += k + ":";
    // The first value follows a blank and later ones a bar, so two values a and b give "Accept:
    // a|b" and a single empty value gives "X-Empty: " with the blank still there.
    for (std::size_t i = 0; i < vs.size(); ++i) out += (i ? "|" : " ") + vs[i];
    out += "\n";
  }
  return out;
}

// A non-fatal expectation is used because the fatal kind cannot return from a function that yields
// a value. The check after it stops a null body from being dereferenced and gives the caller a
// text that its own comparison will reject. A read error is recorded as a failure too, and the
// text received so far is still returned.
std::string bodyText(ParsedRequest& r) {
  EXPECT_NE(r.body, nullptr);
  if (!r.body) return "<absent>";
  auto [text, err] = base::ReadAll(*r.body);
  EXPECT_FALSE(err) << err.message();
  return text;
}

// The expected header text is in key order, not in wire order, and shows names in canonical
// spelling while values keep theirs: "ChUnKeD" stays as sent. Host is dropped from the headers,
// and trailer fields do not join them.
TEST(ReadRequest, ParsesGoodRequests) {
  const struct {
    const char* name;
    // Owned strings, here and for the expected headers: some rows are joined at run time from
    // repeated letters, and a view of such a temporary would dangle once the table is built.
    std::string in;
    std::string_view method, target, routePath;
    std::string headers;
    std::string_view body;
  } cases[] = {
      {"origin form keeps query and drops Host", "GET /items/42?full=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET", "/items/42?full=1", "/items/42", "", ""},
      {"canonical names",
       "GET / HTTP/1.1\r\ncontent-type: a\r\nX-CUSTOM-header: b\r\nx-a-b-c:d\r\nx_y-1a: e\r\n\r\n",
       "GET", "/", "/", "Content-Type: a\nX-A-B-C: d\nX-Custom-Header: b\nX_y-1a: e\n", ""},
      {"repeats in order, blanks trimmed, empty value",
       "GET / HTTP/1.1\r\nAccept: a\r\naccept:  b \t\r\nX-Empty:\r\nX-Tab: a\tb\r\n\r\n", "GET",
       "/", "/", "Accept: a|b\nX-Empty: \nX-Tab: a\tb\n", ""},
      {"pragma no-cache adds cache-control", "GET / HTTP/1.1\r\nPragma: no-cache\r\n\r\n", "GET",
       "/", "/", "Cache-Control: no-cache\nPragma: no-cache\n", ""},
      {"pragma leaves an existing cache-control",
       "GET / HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\n\r\n", "GET", "/", "/",
       "Cache-Control: max-age=5\nPragma: no-cache\n", ""},
      {"pragma other first value", "GET / HTTP/1.1\r\nPragma: x\r\nPragma: no-cache\r\n\r\n", "GET",
       "/", "/", "Pragma: x|no-cache\n", ""},
      {"content-length body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p",
       "/p", "Content-Length: 5\n", "hello"},
      {"identical content-lengths merged",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "POST", "/", "/",
       "Content-Length: 3\n", "abc"},
      {"chunked with extension and dropped trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\nA;x\r\n0123456789\r\n0\r\nTrailer-X: t\r\n\r\n",
       "POST", "/", "/", "Transfer-Encoding: chunked\n", "hello world0123456789"},
      {"blanks around chunk extensions, as RFC 9112 allows",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5 ;x\r\nhello\r\n1; y = \"q\\\"\" ;z\r\n!\r\n0\t;e\r\nServer-Timing: t\r\n\r\n",
       "POST", "/", "/", "Transfer-Encoding: chunked\n", "hello!"},
      {"chunked in any case",
       "POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "POST", "/", "/", "Transfer-Encoding: ChUnKeD\n", "abc"},
      {"no framing gives empty body", "DELETE /x HTTP/1.0\r\n\r\n", "DELETE", "/x", "/x", "", ""},
      {"absolute form", "GET http://example.com:8080/a%20b?q=1 HTTP/1.1\r\n\r\n", "GET",
       "http://example.com:8080/a%20b?q=1", "/a%20b", "", ""},
      {"absolute form without path", "GET https://example.com HTTP/1.1\r\n\r\n", "GET",
       "https://example.com", "/", "", ""},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "*", "", ""},
      {"authority form", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443",
       "", "", ""},
      {"empty lines before the request", "\r\n\r\nPURGE //a/ HTTP/1.9\r\n\r\n", "PURGE", "//a/",
       "//a/", "", ""},
      {"tabs and high bytes in long values",
       "GET / HTTP/1.1\r\nA: a\tb\tc\td\te\tf\x80\xff\x7e\x20!\r\n\r\n", "GET", "/", "/",
       "A: a\tb\tc\td\te\tf\x80\xff~ !\n", ""},
      {"escapes and a second question mark in an origin-form target",
       "GET /a%2Fb?x=%41?y HTTP/1.1\r\n\r\n", "GET", "/a%2Fb?x=%41?y", "/a%2Fb", "", ""},
      {"names longer than the quick path's room, a colon in a value",
       "GET / HTTP/1.1\r\nx-" + std::string(62, 'n') + ": a:b\r\nx-" + std::string(70, 'N') +
           ": c\r\n\r\n",
       "GET", "/", "/",
       "X-N" + std::string(61, 'n') + ": a:b\nX-N" + std::string(69, 'n') + ": c\n", ""},
      {"obs-text and request id kept", "GET / HTTP/1.1\r\nX-Request-Id: 7\r\nX-U: \xc3\xa4\r\n\r\n",
       "GET", "/", "/", "X-Request-Id: 7\nX-U: \xc3\xa4\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named rather than passed as a temporary, since the last check of the loop reads from the
    // same stream again.
    auto in = reader(std::string(c.in));
    auto [req, err] = ReadRequest(in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.routePath, c.routePath);
    EXPECT_EQ(render(req.headers), c.headers);
    EXPECT_EQ(bodyText(req), c.body);
    // This holds only because the body was drained just before. For a chunked body that includes
    // the final zero chunk and its trailer; bytes left from either would be taken here for the
    // start of another request.
    EXPECT_TRUE(ReadRequest(in).err.IsEndOfInput());  // nothing left over
  }
}

// The expected text also fixes how a line is split and which part is judged first. The request
// line is cut at its first two blanks, so "GET  / HTTP/1.1" has an empty target and the version "/
// HTTP/1.1", and it is the version that gets reported. Repeated Content-Length values are compared
// as text: "3" and "03" conflict although they are the same number. The length 9223372036854775808
// is 2^63, one more than a signed 64-bit integer can hold.
TEST(ReadRequest, RefusesMalformedRequests) {
  const struct {
    // Views with a known length, so that rows with a NUL byte, written with the sv suffix, keep
    // what follows it. Built from a plain literal, the view would end at the NUL.
    std::string_view in, want;
  } cases[] = {
      {"GET\r\n\r\n", R"(malformed HTTP request "GET")"},
      {"GET /\r\n\r\n", R"(malformed HTTP request "GET /")"},
      {"G(T / HTTP/1.1\r\n\r\n", R"(invalid method "G(T")"},
      {" / HTTP/1.1\r\n\r\n", R"(invalid method "")"},
      {"GET / HTTP/2.0\r\n\r\n", R"(malformed HTTP version "HTTP/2.0")"},
      {"GET / HTTP/1.1 \r\n\r\n", R"(malformed HTTP version "HTTP/1.1 ")"},
      {"GET / http/1.1\r\n\r\n", R"(malformed HTTP version "http/1.1")"},
      {"GET / HTTP/1.10\r\n\r\n", R"(malformed HTTP version "HTTP/1.10")"},
      {"GET /a b HTTP/1.1\r\n\r\n", R"(malformed HTTP version "b HTTP/1.1")"},
      {"GET  / HTTP/1.1\r\n\r\n", R"(malformed HTTP version "/ HTTP/1.1")"},
      {"GET a/b HTTP/1.1\r\n\r\n", R"(invalid request target "a/b")"},
      {"GET /a#f HTTP/1.1\r\n\r\n", R"(invalid request target "/a#f")"},
      {"GET /%zz HTTP/1.1\r\n\r\n", R"(invalid request target "/%zz")"},
      {"GET /%4 HTTP/1.1\r\n\r\n", R"(invalid request target "/%4")"},
      {"GET /\x01 HTTP/1.1\r\n\r\n", R"(invalid request target "/\x01")"},
      {"GET /\xc3\xa4 HTTP/1.1\r\n\r\n", "invalid request target \"/\xc3\xa4\""},
      {"GET * HTTP/1.1\r\n\r\n", R"(invalid request target "*")"},
      {"GET host:80 HTTP/1.1\r\n\r\n", R"(invalid request target "host:80")"},
      {"CONNECT host HTTP/1.1\r\n\r\n", R"(invalid request target "host")"},
      {"GET http:/x HTTP/1.1\r\n\r\n", R"(invalid request target "http:/x")"},
      {"GET http:// HTTP/1.1\r\n\r\n", R"(invalid request target "http://")"},
      {"GET http:///x HTTP/1.1\r\n\r\n", R"(invalid request target "http:///x")"},
      {"GET / HTTP/1.1\nHost: x\n\n", R"(malformed line ending in "GET / HTTP/1.1\n")"},
      {"GET / HTTP/1.1\r\nA: b\n\r\n", R"(malformed line ending in "A: b\n")"},
      {"GET / HTTP/1.1\r\nA b: c\r\n\r\n", R"(invalid header field name "A b")"},
      {"GET / HTTP/1.1\r\nA : c\r\n\r\n", R"(invalid header field name "A ")"},
      {"GET / HTTP/1.1\r\n: c\r\n\r\n", R"(invalid header field name "")"},
      {"GET / HTTP/1.1\r\n\xc3\xa4: c\r\n\r\n", "invalid header field name \"\xc3\xa4\""},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", R"(malformed MIME header line: "NoColon")"},
      {"GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", R"(obsolete line folding in header block: "  c")"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nx-a: \0\r\n\r\n"sv, R"(invalid header field value for "X-A")"},
      // Long values are checked a word at a time: every position of a word counts.
      {"GET / HTTP/1.1\r\nA: 0123456\x1f"
       "89abcdef\r\n\r\n",
       R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nA: 01234567\x7f"
       "9abcdef\r\n\r\n",
       R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nA: \x80\xff\xfe\xc0\xc1\x80\x81\x82\x00x\r\n\r\n"sv,
       R"(invalid header field value for "A")"},
      {"GET / HTTP/1.1\r\nA: 0123456789abcde\x0b\r\n\r\n", R"(invalid header field value for "A")"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       R"(http: conflicting Content-Length values "3" and "4")"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 03\r\n\r\nabc",
       R"(http: conflicting Content-Length values "3" and "03")"},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", R"(http: bad Content-Length "abc")"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", R"(http: bad Content-Length "-1")"},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", R"(http: bad Content-Length "+5")"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", R"(http: bad Content-Length "5, 5")"},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", R"(http: bad Content-Length "0x10")"},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", R"(http: bad Content-Length "")"},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       R"(http: bad Content-Length "9223372036854775808")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       R"(http: unsupported transfer encoding "gzip")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       R"(http: unsupported transfer encoding "gzip, chunked")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       R"(http: unsupported transfer encoding "chunked, chunked")"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked \x0b\r\n\r\n",
       R"(invalid header field value for "Transfer-Encoding")"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "http: Transfer-Encoding in HTTP/1.0 request"},
      // A peer framing by the length would read a hidden request from the body.
      {"POST / HTTP/1.1\r\nContent-Length: 36\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /echo/SMUGGLED HTTP/1.1\r\n\r\n",
       "http: request has both Content-Length and Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
       "http: request has both Content-Length and Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "http: request has both Content-Length and Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    // Printed through gtest so that control bytes appear as escapes in the trace and do not
    // disturb the output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    auto [req, err] = ReadRequest(reader(std::string(c.in)));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    // Syntax errors share the generic kind. Exceeded limits have kinds of their own,
    // kHeaderTooLarge and kBodyTooLarge, so a caller can tell the two apart without looking at the
    // text.
    EXPECT_EQ(err.kind(), base::ErrorKind::kGeneric);
  }
}

// ReadRequest returns once the head is read, so faults in the chunks can only show when the body
// is. The size 8000000000000000 is hexadecimal for 2^63 and is refused as too large, while
// 7fffffffffffffff, one less, is accepted and then fails because the stream ends after three
// bytes. A body that stops without its zero chunk, or without the empty line after the trailer,
// counts as cut off rather than finished.
TEST(ReadRequest, ChunkedBodyErrorsComeFromBodyRead) {
  const struct {
    std::string_view chunks, want;
  } cases[] = {
      {"zz\r\n", R"(http: malformed chunk size "zz")"},
      {"-5\r\n", R"(http: malformed chunk size "-5")"},
      {"5 x\r\nhello\r\n", R"(http: malformed chunk size "5 x")"},
      {"5 \r\nhello\r\n", R"(http: malformed chunk size "5 ")"},
      {"5;x \r\nhello\r\n", R"(http: malformed chunk size "5;x ")"},
      {"5;=b\r\nhello\r\n", R"(http: malformed chunk size "5;=b")"},
      {"5;a=\r\nhello\r\n", R"(http: malformed chunk size "5;a=")"},
      {"5;a=\"b\r\nhello\r\n", R"(http: malformed chunk size "5;a=\"b")"},
      {"5;a b\r\nhello\r\n", R"(http: malformed chunk size "5;a b")"},
      {"\r\n", R"(http: malformed chunk size "")"},
      {"5;a=\x01\r\nhello\r\n", R"(http: malformed chunk size "5;a=\x01")"},
      {"8000000000000000\r\n", R"(http: chunk size too large "8000000000000000")"},
      {"fffffffffffffffff1\r\n", R"(http: chunk size too large "fffffffffffffffff1")"},
      {"7fffffffffffffff\r\nabc", "unexpected EOF"},
      {"5\r\nhelloXX\r\n0\r\n\r\n", "http: malformed chunked encoding"},
      {"5\r\nhello\n0\r\n\r\n", "http: malformed chunked encoding"},
      {"5\r\nhel", "unexpected EOF"},
      {"5\r\nhello\r\n", "unexpected EOF"},
      {"5\nhello\r\n", R"(malformed line ending in "5\n")"},
      {"0\r\nBad Trailer\r\n\r\n", R"(malformed MIME header line: "Bad Trailer")"},
      {"0\r\nT: \x01\r\n\r\n", R"(invalid header field value for "T")"},
      {"0\r\nconnection: close\r\n\r\n", R"(http: Connection in a trailer (a header-only field))"},
      {"0\r\nT: 1\r\nContent-Length: 5\r\n\r\n",
       R"(http: Content-Length in a trailer (a header-only field))"},
      {"0\r\n", "unexpected EOF"},
      {"0\r\nT: x\r\n", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.chunks)));
    // Piece by piece and decoded whole, the same failure.
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "ReadBody" : "ReadAll");
      // A new reader for each way of reading: the first pass has used up its stream and left its
      // body failed.
      auto [req, err] = ReadRequest(
          reader("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(c.chunks)));
      // The head is well formed in these rows, so an error here would mean that the reader looked
      // at the chunks too early.
      ASSERT_FALSE(err) << err.message();
      auto [text, bodyErr] = whole ? ReadBody(*req.body) : base::ReadAll(*req.body);
      EXPECT_EQ(bodyErr.message(), c.want);
      // The failure sticks: the stream position inside the body is lost.
      char b[8];
      EXPECT_EQ(req.body->Read(b).err, bodyErr);
      // Skipping a body whose failure has already been reported gives no error, in contrast to the
      // plain read one line above, which repeats it.
      EXPECT_EQ(DiscardBody(*req.body), base::Error());
    }
  }
}

// Chunks around the buffer's size, and one larger than the block a single
// read fills, arriving in reads of any size, decode to the data sent; the
// trailer is consumed. A body of declared length follows, partly read ahead
// with the chunked one, and the next request is read from where it ends.
TEST(ReadBody, TakesBodiesWholeWhateverTheReadSizes) {
  // The chunk sizes below are derived from this value, and the reader gets the same buffer size,
  // so the chunks of 4095, 4096 and 4097 bytes end just before, at and just after a full buffer.
  const std::size_t kBuffer = 4096;
  for (const std::size_t maxRead : {SIZE_MAX, kBuffer, std::size_t{7}, std::size_t{1}}) {
    std::vector<std::size_t> sizes = {1, kBuffer - 1, kBuffer, kBuffer + 1, 3, 70000};
    // With one byte per read, every byte of the wire costs a read of its own, so the largest chunk
    // joins only where a read may carry more.
    if (maxRead > 1) sizes.push_back(300000);
    std::string data;
    for (const std::size_t size : sizes) {
      const std::size_t at = data.size();
      // The byte depends on its place in the chunk and on where the chunk starts: the second chunk
      // begins at offset 1 with the values 1, 32, 63 and so on, wrapping at 256. Bytes lost or put
      // in the wrong place thus show up in the comparison.
      for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(at + i * 31));
    }
    // Two bytes shorter than the chunked data, so that neither body can pass for the other when
    // the results are compared.
    const std::string declared = data.substr(0, data.size() - 2);
    // Three messages back to back with nothing between them. The first has an extension on its
    // chunks and a trailer field, the second is framed by its length, and the third has no body
    // and shows where the second one ended.
    const std::string wire =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
        testsupport::EncodeChunked(data, sizes, ";x=y", "T: 1\r\n") +
        "PUT /len HTTP/1.1\r\nContent-Length: " + std::to_string(declared.size()) + "\r\n\r\n" +
        declared + "GET /next HTTP/1.1\r\n\r\n";
    SCOPED_TRACE("at most " + std::to_string(maxRead) + " bytes per read");
    auto in = std::make_shared<BufferedReader>(BytesSource(wire, maxRead), kBuffer);
    // The cast gives both list elements the same type. One string is const and the other is not,
    // and the loop's list could not be deduced from two different pointer types.
    for (const std::string* want : {static_cast<const std::string*>(&data), &declared}) {
      auto req = ReadRequest(in);
      ASSERT_FALSE(req.err) << req.err.message();
      auto [body, err] = ReadBody(*req.value.body);
      ASSERT_FALSE(err) << err.message();
      // Compared as a truth value so that a mismatch prints two sizes instead of the bodies, which
      // run to tens of thousands of bytes or more.
      EXPECT_TRUE(body == *want) << body.size() << " bytes of " << want->size();
      char b[8];
      // A body taken whole is left at its end, so a further read answers end of input and does not
      // reach into the next request.
      EXPECT_TRUE(req.value.body->Read(b).err.IsEndOfInput());
    }
    auto next = ReadRequest(in);
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.value.target, "/next");
  }
}

// ReadBody hands back the bytes together with the error, and the rows fix which bytes those are.
// With a limit of 5, chunks of 3 and 3 give "abc": the second would bring the total to 6 and is
// refused as a whole, not cut to the 2 bytes that would fit. A single chunk of 6 therefore gives
// nothing, while chunks of 2 and 3 meet the limit exactly and pass.
TEST(ReadBody, KeepsWhatArrivedBeforeAFailure) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string wire;
    // The header limit comes first, then the body limit. Zero switches a limit off: the rows with
    // {0, 5} still accept a head of 47 bytes.
    RequestLimits limits;
    // An empty wantErr stands for success, since the message of an error that is not set is empty.
    std::string_view want, wantErr;
  } cases[] = {
      {"limit passed by a later chunk",
       head + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       {0, 5},
       "abc",
       "http: request body too large"},
      {"limit passed by a single chunk",
       head + "6\r\nabcdef\r\n0\r\n\r\n",
       {0, 5},
       "",
       "http: request body too large"},
      {"limit met exactly", head + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", {0, 5}, "abcde", ""},
      // A claim is not trusted with memory: the bytes that came are kept.
      {"huge claim, no limit", head + "7fffffffffffffff\r\nabc", {}, "abc", "unexpected EOF"},
      {"end inside the second chunk", head + "2\r\nab\r\n5\r\ncd", {}, "abcd", "unexpected EOF"},
      {"declared length",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc",
       {},
       "abc",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = ReadRequest(reader(c.wire), c.limits);
    ASSERT_FALSE(err) << err.message();
    auto [body, bodyErr] = ReadBody(*req.body);
    EXPECT_EQ(body, c.want);
    EXPECT_EQ(bodyErr.message(), c.wantErr);
  }
}

// An end is clean only where no request has begun, and empty lines ahead of a request do not count
// as a beginning. Once a byte of the request line has come, the same end is unexpected, up to and
// including a lone CR in place of the final empty line.
TEST(ReadRequest, EndOfInputBetweenAndInsideRequests) {
  const struct {
    const char* name;
    std::string_view in;
    bool endOfInput;  // else unexpected end
  } cases[] = {
      {"nothing", "", true},
      {"only empty lines", "\r\n\r\n", true},
      {"inside request line", "GET / HT", false},
      {"after request line", "GET / HTTP/1.1\r\n", false},
      {"inside header", "GET / HTTP/1.1\r\nA: b", false},
      {"before final empty line", "GET / HTTP/1.1\r\nA: b\r\n", false},
      {"half line end", "GET / HTTP/1.1\r\nA: b\r\n\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = reader(std::string(c.in));
    // Only the error is kept, as these inputs never hold a complete head.
    const base::Error err = ReadRequest(in).err;
    EXPECT_EQ(err, c.endOfInput ? base::EndOfInput() : base::UnexpectedEnd());
    // The stream stays at its end, and so does the answer.
    EXPECT_TRUE(ReadRequest(in).err.IsEndOfInput());
  }
}

// The two bytes that did arrive are delivered before the missing three are reported, so a caller
// sees both the partial text and the reason it is short.
TEST(ReadRequest, ShortContentLengthBodyIsUnexpectedEnd) {
  auto [req, err] = ReadRequest(reader("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"));
  ASSERT_FALSE(err);
  auto [text, bodyErr] = base::ReadAll(*req.body);
  EXPECT_EQ(text, "ab");
  EXPECT_TRUE(bodyErr.IsUnexpectedEnd());
}

// Three requests sent at once, each framed differently; read through every
// kind of stream delivery.
TEST(ReadRequest, PipelinedRequestsKeepTheirBoundaries) {
  // The bodies are made of the letters that start a request line, so a boundary that is off yields
  // a plausible but wrong request instead of passing unseen. An empty line stands before the third
  // request and has to be skipped. The value of 5000 letters is longer than each buffer size in
  // the table, so its line cannot lie in the buffer as one piece.
  const std::string wire =
      "POST /one HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET "
      "POST /two HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nGET\r\n0\r\n\r\n"
      "\r\nGET /three HTTP/1.1\r\nX: " +
      std::string(5000, 'v') + "\r\n\r\n";
  const struct {
    const char* name;
    // Each row owns a stream of its own, because reading uses it up. The odd pieces are cut at
    // offsets 50 and 91: the first cut falls inside the second request line, between "POST " and
    // "/two", and the second right after "chunked", before its CR.
    std::shared_ptr<base::InputStream> stream;
    std::size_t bufferSize;
  } cases[] = {
      {"one read", BytesSource(wire), 4096},
      {"one byte per read", BytesSource(wire, 1), 4096},
      {"tiny buffer", BytesSource(wire), 7},
      {"odd pieces",
       std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{
           {wire.substr(0, 50), {}}, {wire.substr(50, 41), {}}, {wire.substr(91), {}}}),
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<BufferedReader>(c.stream, c.bufferSize);
    auto one = ReadRequest(in);
    ASSERT_FALSE(one.err) << one.err.message();
    EXPECT_EQ(one.value.target, "/one");
    // The body has to be drained before the next call. Its four bytes lie directly ahead of "POST
    // /two" and would otherwise be read as part of that line.
    EXPECT_EQ(bodyText(one.value), "GET ");
    auto two = ReadRequest(in);
    ASSERT_FALSE(two.err) << two.err.message();
    EXPECT_EQ(two.value.target, "/two");
    EXPECT_EQ(bodyText(two.value), "GET");
    auto three = ReadRequest(in);
    ASSERT_FALSE(three.err) << three.err.message();
    EXPECT_EQ(three.value.target, "/three");
    EXPECT_EQ(three.value.headers.GetKeyValue("X"), std::string(5000, 'v'));
    EXPECT_EQ(bodyText(three.value), "");
    // After the third request the stream must be used up, which shows that no body or line end was
    // left behind along the way.
    EXPECT_TRUE(ReadRequest(in).err.IsEndOfInput());
  }
}

// What ReadRequestInto made of the front of `in`, in one text to compare:
// the error, the parts of the head read, the fault and the framing; then
// the same for the requests after it, each body skipped.
std::string outcome(const std::shared_ptr<BufferedReader>& in, const RequestLimits& limits,
                    bool headOnly, ParsedRequest& req, int requests = 2) {
  std::string out;
  for (int i = 0; i < requests; ++i) {
    // The same record is filled again for the second request, so anything the first one left in it
    // would appear in the text.
    const base::Error err = ReadRequestInto(in, limits, headOnly, req);
    if (err) out += "error " + std::to_string(static_cast<int>(err.kind())) + ": " + err.message();
    // Written even when an error came back: two ways of reading must agree on how far the record
    // was filled before they stopped, not only on the message.
    out += "\n" + req.method + " " + req.target + " " + req.routePath + " 1." +
           std::to_string(req.minorVersion) + "\n" + render(req.headers);
    // A fault sits in the record beside a head that could be read on, whereas an error ends the
    // walk. Both go into the text, so one reported in place of the other counts as a difference.
    if (req.fault) out += "fault: " + req.fault.message() + "\n";
    if (err) return out;
    out += req.chunked ? "chunked\n" : "length " + std::to_string(req.bodyLength) + "\n";
    // A body over its limit ends the comparison here and is not skipped, so the request behind it
    // is left out of the text.
    if (req.fault.kind() == base::ErrorKind::kBodyTooLarge) return out;
    // Skipping moves the stream to the next request. Should that fail, the reason becomes part of
    // the text and the loop ends, as the position in the stream is then lost.
    if (const base::Error skipErr = DiscardBody(*req.body)) return out + skipErr.message();
  }
  return out;
}

// The canonical spelling, one byte at a time: upper case at the start and
// after each hyphen, lower case elsewhere.
std::string canonical(std::string_view name) {
  std::string out;
  bool upper = true;
  for (const char c : name) {
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values, which a plain char can have for bytes from 0x80 up.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen starts a new part. "x--a" becomes "X--A", while "a_b" becomes "A_b" because
    // the underscore changes nothing.
    upper = c == '-';
  }
  return out;
}

// Names are spelt a word of eight bytes at a time where they hold only
// letters, digits and hyphens: every place of a hyphen, a digit, another
// tchar or a byte no name may hold, in names across one to three words,
// comes out as the byte-by-byte spelling would.
TEST(ReadRequest, SpellsNamesAlikeWhereverTheirBytesFallInAWord) {
  unsigned seed = 9;
  // A linear congruential generator. Unsigned overflow wraps by definition, and the shift drops
  // the low bits, which repeat after short periods in generators of this kind.
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  // The set holds a digit, the last capital letter and the backquote, which directly precedes 'a'
  // in ASCII, next to the hyphen and other marks that a name may contain. Checks by range are
  // easiest to get wrong at such neighbours.
  const std::string_view others = "-_.!~9Z`|";
  // Up to 24 bytes make three words of eight, and the inner loop puts the odd byte at each place
  // in turn, so it falls on both sides of the word borders at 8 and 16.
  for (std::size_t size = 1; size <= 24; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char odd : others) {
        std::string name;
        for (std::size_t i = 0; i < size; ++i) {
          const char letter = static_cast<char>('a' + next() % 26);
          name += next() % 2 ? letter : static_cast<char>(std::toupper(letter));
        }
        name[at] = odd;
        SCOPED_TRACE(name);
        auto [req, err] = ReadRequest(reader("GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n"));
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(render(req.headers), canonical(name) + ": v\n");
      }
      // '@' directly precedes 'A' in ASCII, and the first two bytes have the high bit set; a check
      // done on whole words has to catch them at each place as well.
      for (const char bad : {'\x80', '\xff', ' ', '@', '\x7f'}) {
        std::string name(size, 'n');
        name[at] = bad;
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string head = "GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n";
        const base::Error err = ReadRequest(reader(head)).err;
        ASSERT_TRUE(err);
        // As the careful walk names it: one byte per read keeps the quick one out.
        const auto trickle = std::make_shared<BufferedReader>(BytesSource(head, 1), 4096);
        // The message quotes the name as it was sent, so it differs from one round to the next and
        // is taken from the slower reading instead of being written out.
        EXPECT_EQ(err.message(), ReadRequest(trickle).err.message());
      }
    }
  }
}

// The reader recognises a name it saw at the same place of an earlier head
// without spelling it again: a name that differs from that one in any one
// byte, or only in what follows it, is read as itself.
TEST(ReadRequest, NamesLikeOnesSeenBeforeAreReadAsThemselves) {
  // The name under test is always the first field. The field "X: y" behind it shows that the
  // reader also went on at the right byte after a name it recognised, or failed to recognise.
  const auto keyOf = [](const std::string& name) {
    auto [req, err] = ReadRequest(reader("GET / HTTP/1.1\r\n" + name + ": v\r\nX: y\r\n\r\n"));
    if (err) return "error: " + err.message();
    return render(req.headers);
  };
  for (std::size_t size = 1; size <= 24; ++size) {
    const std::string seen(size, 'n');
    for (std::size_t at = 0; at < size; ++at) {
      // 'N' differs only in case and must give the same spelling as before, while the hyphen turns
      // the letter after it into a capital. The last two bytes make the name invalid, so a reader
      // that trusted its memory would accept what it has to refuse.
      for (const char other : {'m', 'N', '-', ' ', '\x80'}) {
        std::string name = seen;
        name[at] = other;
        SCOPED_TRACE(testing::PrintToString(name));
        // Read again before each variant, since the previous variant stood at the same place of a
        // head. This makes the plain name the latest one seen there.
        ASSERT_EQ(keyOf(seen), canonical(seen) + ": v\nX: y\n");
        const std::string want =
            other == ' ' || other == '\x80'
                ? "error: " +
                      ReadRequest(
                          std::make_shared<BufferedReader>(
                              BytesSource("GET / HTTP/1.1\r\n" + name + ": v\r\n\r\n", 1), 4096))
                          .err.message()
                : canonical(name) + ": v\nX: y\n";
        EXPECT_EQ(keyOf(name), want);
      }
    }
    ASSERT_EQ(keyOf(seen), canonical(seen) + ": v\nX: y\n");
    // One byte longer than the remembered name, which is a full prefix of it: a comparison over
    // the known length alone would lose the last letter.
    EXPECT_EQ(keyOf(seen + "s"), canonical(seen + "s") + ": v\nX: y\n");
    ASSERT_EQ(keyOf(seen), canonical(seen) + ": v\nX: y\n");
    // With a size of one, the shortened name would be empty, and an empty name is an error rather
    // than a different name.
    if (size > 1) {
      EXPECT_EQ(keyOf(seen.substr(1)), canonical(seen.substr(1)) + ": v\nX: y\n");
    }
  }
}

// Heads built from pieces that sit at the edges of the reader's quick walk:
// names of every letter case and around its length limit, values ending
// near word boundaries, blanks, tabs, high bytes, stray CR and LF, bytes
// that no value may hold, and a bare LF for a line end.
std::string randomHead(unsigned& seed) {
  // The seed belongs to the caller and moves on with each draw, so successive calls give different
  // heads in a sequence that is fixed by its first value.
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  const char* const lines[] = {"GET / HTTP/1.1",
                               "POST /echo/1?q=%41 HTTP/1.1",
                               "GET /% HTTP/1.1",
                               "GET /a%4 HTTP/1.1",
                               "PUT /x HTTP/1.0",
                               "GET http://h/p HTTP/1.1",
                               "GET /a HTTP/1.12",
                               "G@T / HTTP/1.1",
                               "",
                               "OPTIONS * HTTP/1.1",
                               "GET /a#b HTTP/1.1"};
  // The long names come to 63, 64 and 65 bytes with their prefix. Names that frame a body or
  // change other headers are in the list too, so random heads also reach the checks for conflicts
  // and framing.
  const std::string names[] = {"Host",
                               "host",
                               "Accept",
                               "content-length",
                               "CONTENT-LENGTH",
                               "Transfer-Encoding",
                               "pragma",
                               "Cache-control",
                               "x-request-id",
                               "X--a-",
                               "a_b.c~d",
                               "x-" + std::string(61, 'n'),
                               "x-" + std::string(62, 'N'),
                               "x-" + std::string(63, 'n'),
                               "Bad name",
                               "",
                               "\xc3\xa4"};
  const char* const values[] = {"", "0", "7", "chunked", "no-cache", "gzip, chunked", "a:b"};
  // The sv suffix keeps the NUL at the end of the set; as a plain literal it would be lost.
  const std::string_view bytes = "aZ9 \t:\x80\xff,;=\"\r\n\x01\x7f\0"sv;
  std::string head = lines[next() % std::size(lines)];
  head += next() % 20 == 0 ? "\n" : "\r\n";
  const unsigned fields = next() % 12;
  for (unsigned i = 0; i < fields; ++i) {
    head += names[next() % std::size(names)];
    // About one field in thirty gets no colon, which makes its line malformed unless its value
    // happens to contain one.
    head += next() % 30 == 0 ? "" : ":";
    if (next() % 2 == 0) {
      head += std::string(next() % 3, next() % 2 == 0 ? ' ' : '\t');
      head += values[next() % std::size(values)];
    } else {
      const unsigned size = next() % 20;
      for (unsigned j = 0; j < size; ++j) {
        // Mostly plain bytes: a line should often survive to its end.
        head += next() % 8 == 0 ? bytes[next() % bytes.size()] : static_cast<char>('a' + j % 26);
      }
    }
    head += next() % 25 == 0 ? "\n" : "\r\n";
  }
  // The closing empty line always has a full CRLF. The caller depends on this when it cuts two
  // bytes off the end to add one more field.
  return head + "\r\n";
}

// The walk that reads lines where they lie in the buffer must end where
// the careful one, line by line, does: the same parts, faults, errors and
// limits, whatever the reads deliver. One byte per read keeps every line
// out of the quick walk.
TEST(ReadRequest, QuickWalkAgreesWithTheCarefulOneWhateverTheReadSizes) {
  unsigned seed = 5;
  // Follows each random head on the wire. If one way of reading stops a byte sooner or later than
  // another, the outcomes differ in this second request even where the first looks the same.
  const std::string next = "GET /next HTTP/1.1\r\nX-After: 1\r\n\r\n";
  for (int round = 0; round < 600; ++round) {
    std::string head = randomHead(seed);
    // Every third head gets a declared body of three bytes. The closing CRLF is removed first, so
    // the added field still belongs to the header block.
    if (round % 3 == 0) head = head.substr(0, head.size() - 2) + "Content-Length: 3\r\n\r\nabc";
    SCOPED_TRACE(testing::PrintToString(head));
    const std::size_t size = head.size();
    // Zero means no limit. Where "abc" was added, size - 3 is the exact length of the head, so
    // that limit is just met; in the other rounds it falls three bytes short. The subtraction
    // cannot wrap, as the shortest head is a bare LF and the closing CRLF, three bytes together.
    for (const std::size_t limit : {std::size_t{0}, size, size - 3, size / 2, std::size_t{20}}) {
      for (const bool headOnly : {false, true}) {
        SCOPED_TRACE(limit);
        ParsedRequest careful;
        // The body limit of 2 lies below the three bytes of "abc", so the rounds with that body
        // also compare how a body that is too large gets reported.
        const std::string want =
            outcome(std::make_shared<BufferedReader>(BytesSource(head + next, 1), 4096), {limit, 2},
                    headOnly, careful);
        // The pairs vary two things on their own: how much arrives at once and how much the buffer
        // can hold. With 7 or 40 bytes of buffer a line may not fit although the stream gives all
        // it has; with 13 or 3 bytes per read a line may be in the buffer only in part.
        const struct {
          std::size_t maxRead, bufferSize;
        } deliveries[] = {{SIZE_MAX, 4096}, {SIZE_MAX, 7}, {SIZE_MAX, 40}, {13, 4096}, {3, 64}};
        for (const auto& d : deliveries) {
          SCOPED_TRACE(d.bufferSize);
          // A new record for each delivery, so that nothing from the previous one can hide a part
          // that was not filled in.
          ParsedRequest quick;
          EXPECT_EQ(outcome(std::make_shared<BufferedReader>(BytesSource(head + next, d.maxRead),
                                                             d.bufferSize),
                            {limit, 2}, headOnly, quick),
                    want);
        }
      }
    }
  }
}

// A server reads every request into the same record, whose headers come
// back from the handler changed or not. A record refilled with the fields
// of a like message, in the same or another order, with fields more or
// fewer, holds what a new record would.
TEST(ReadRequest, RecycledRecordsReadAsNewOnes) {
  // The rounds build on each other: the list of fields, the recycled record and the handler's
  // headers all carry over, so the result of a round depends on the rounds before it.
  unsigned seed = 3;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  const char* const names[] = {"Accept", "User-Agent",    "Content-Type", "X-Request-Id",
                               "Pragma", "Cache-Control", "X-A",          "x-b"};
  std::vector<std::string> fields = {"User-Agent: u", "Accept: */*", "X-Request-Id: 1"};
  ParsedRequest recycled;
  protocol::Headers handed;  // the handler's copy, traded as the server trades it
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    switch (next() % 6) {
      case 0:
        // The round number makes the value new, so a stale value left in the record would be
        // noticed. A name drawn a second time gives a repeated field.
        fields.push_back(std::string(names[next() % 8]) + ": v" + std::to_string(round));
        break;
      case 1:
        // The check comes first because with an empty list the remainder would divide by zero and
        // there would be nothing to erase.
        if (!fields.empty()) fields.erase(fields.begin() + next() % fields.size());
        break;
      case 2:
        if (fields.size() > 1) std::swap(fields[0], fields[next() % fields.size()]);
        break;
      default: break;  // a like message: most rounds
    }
    std::string wire = "GET /r HTTP/1.1\r\n";
    for (const std::string& f : fields) wire += f + "\r\n";
    wire += "\r\n";
    ParsedRequest fresh;
    // The expected text comes from a record made in this round. The recycled one then reads the
    // same bytes through a reader of its own, so earlier use of the record is the only difference
    // between the two.
    const std::string want =
        outcome(std::make_shared<BufferedReader>(BytesSource(wire), 4096), {}, true, fresh, 1);
    EXPECT_EQ(
        outcome(std::make_shared<BufferedReader>(BytesSource(wire), 4096), {}, true, recycled, 1),
        want);
    // Two records that both came out empty would compare as equal. This rules that out whenever
    // the message had fields.
    ASSERT_FALSE(recycled.headers.empty() && !fields.empty());
    // The record gives away the headers just read and gets back those cleared at the end of the
    // previous round. Headers filled in round 0 are therefore changed and cleared in that round,
    // returned in round 1 and refilled in round 2, which is when a leftover would show.
    swap(recycled.headers, handed);
    switch (next() % 5) {
      // Adds a name that no message contains, so it must not turn up once these headers are filled
      // again.
      case 0: handed["X-Set-" + std::to_string(next() % 3)].push_back("h"); break;
      case 1: handed.erase(names[next() % 8]); break;
      case 2:
        handed.SetKeyValue(names[next() % 8], "long enough to live on the heap, surely");
        break;
      default: break;
    }
    // Clearing comes last, after the handler's changes, so the next swap gives the record headers
    // that hold no fields.
    handed.Clear();
  }
}

TEST(ReadRequest, LargeBodiesPassThroughIntact) {
  std::string data(100000, '\0');
  // Multiplying by an odd number runs through all 256 byte values, so the body also contains CR,
  // LF and NUL, which must pass as plain data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The chunk size of 30000 is several times the reader's default buffer of 4096 bytes, so a chunk
  // cannot lie in the buffer as a whole.
  const std::size_t kChunk[] = {30000};
  auto in = reader("PUT / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + data +
                   "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   testsupport::EncodeChunked(data, kChunk));
  auto a = ReadRequest(in);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(bodyText(a.value), data);
  auto b = ReadRequest(in);
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(bodyText(b.value), data);
}

// A destination larger than the read buffer is filled straight from the
// stream below: the body still ends at its length, its last read takes no
// byte of the next request, and bytes read ahead stay for that request.
TEST(ReadRequest, BodyReadIntoALargeDestinationStopsAtItsEnd) {
  std::string data(1 << 20, '\0');
  // The first term alone would repeat every 256 bytes. The second shifts the pattern slowly: byte
  // 0 is 0, but byte 256 is 1, so data moved by a multiple of 256 does not pass for the right
  // data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
  const std::string wire = "PUT /big HTTP/1.1\r\nContent-Length: " + std::to_string(data.size()) +
                           "\r\n\r\n" + data + "GET /next HTTP/1.1\r\n\r\n";
  for (const std::size_t maxRead : {SIZE_MAX, std::size_t{65536}, std::size_t{1000}}) {
    for (const std::size_t bufferSize : {4096, 65536}) {
      SCOPED_TRACE("at most " + std::to_string(maxRead) + " bytes per read, buffer " +
                   std::to_string(bufferSize));
      // The source is kept under a name of its own because the number of reads made on it is asked
      // for below.
      auto source = std::make_shared<ScriptedSource>(ScriptedSource::Bytes(wire, maxRead));
      auto in = std::make_shared<BufferedReader>(source, bufferSize);
      auto big = ReadRequest(in);
      ASSERT_FALSE(big.err) << big.err.message();
      // The spare 4096 bytes let a read that runs past the body show itself as extra length. They
      // also keep the destination from being empty when the end is due.
      std::string got(data.size() + 4096, '\0');  // room for more than the body
      std::size_t have = 0;
      for (;;) {
        auto [n, err] = big.value.body->Read(std::span<char>(got).subspan(have));
        // Counted before the error is looked at, so bytes delivered along with an error would not
        // be lost.
        have += n;
        if (err.IsEndOfInput()) break;
        ASSERT_FALSE(err) << err.message();
        // A read that gives neither bytes nor an error would keep this loop running forever.
        ASSERT_GT(n, 0u);
      }
      got.resize(have);
      EXPECT_TRUE(got == data) << have << " bytes read";
      if (maxRead == SIZE_MAX) {
        // One read for the head and a buffer's worth of body, one for the
        // rest: nothing of the body went through the buffer in small pieces.
        EXPECT_EQ(source->reads(), 2);
      }
      auto next = ReadRequest(in);
      ASSERT_FALSE(next.err) << next.err.message();
      EXPECT_EQ(next.value.target, "/next");
      EXPECT_TRUE(ReadRequest(in).err.IsEndOfInput());
    }
  }
}

TEST(ReadRequest, StreamErrorsPassUnchangedAndReadingGoesOn) {
  const base::Error boom("boom");
  // The error comes in the middle of the first request line. Had its beginning been kept, the next
  // call would see "GET /a HTGET /b HTTP/1.1" and not a request for /b.
  auto stream = std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{
      {"GET /a HT", {}}, {"", boom}, {"GET /b HTTP/1.1\r\n\r\n", {}}});
  auto in = std::make_shared<BufferedReader>(stream, 4096);
  EXPECT_EQ(ReadRequest(in).err, boom);
  auto [req, err] = ReadRequest(in);  // the partial request is gone
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.target, "/b");
}

// The bad line is taken off the stream with its line end and nothing after it, so the following
// call starts at "GET /next".
TEST(ReadRequest, ParseErrorConsumesOnlyTheBadPart) {
  auto in = reader("BAD\r\nGET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadRequest(in).err.message(), R"(malformed HTTP request "BAD")");
  auto [req, err] = ReadRequest(in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(req.target, "/next");
}

// The limit is inclusive: a head of exactly that length passes and one byte less is refused. The
// line ends and the final empty line count as well, since head.size() includes them.
TEST(ReadRequest, HeaderLimitCountsRequestLineAndHeaderBlock) {
  const std::string head = "GET / HTTP/1.1\r\nA: 12345\r\n\r\n";  // 27 bytes
  for (const std::size_t limit : {head.size(), head.size() + 100}) {
    SCOPED_TRACE(limit);
    EXPECT_FALSE(ReadRequest(reader(head), {limit, 0}).err);
  }
  for (const std::size_t limit : {head.size() - 1, std::size_t{10}, std::size_t{1}}) {
    SCOPED_TRACE(limit);
    const base::Error err = ReadRequest(reader(head), {limit, 0}).err;
    EXPECT_EQ(err.kind(), base::ErrorKind::kHeaderTooLarge);
    EXPECT_EQ(err.message(), "http: request header block too large");
  }
  // A line that never ends is refused once the limit is passed, not buffered.
  auto endless = BytesSource("GET /" + std::string(1 << 20, 'a'), 1);
  auto in = std::make_shared<BufferedReader>(endless, 4096);
  EXPECT_EQ(ReadRequest(in, {100, 0}).err.kind(), base::ErrorKind::kHeaderTooLarge);
}

// A declared length is known from the head, so 6 bytes against a limit of 5 are refused by
// ReadRequest itself. A chunked body shows its size only as it arrives: the request is accepted
// and the error comes from reading the body.
TEST(ReadRequest, BodyLimit) {
  const RequestLimits limits{0, 5};
  EXPECT_FALSE(
      ReadRequest(reader("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"), limits).err);
  const base::Error declared =
      ReadRequest(reader("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello!"), limits).err;
  EXPECT_EQ(declared.kind(), base::ErrorKind::kBodyTooLarge);
  EXPECT_EQ(declared.message(), "http: request body too large");

  const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto ok = ReadRequest(reader(chunkedHead + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), limits);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(bodyText(ok.value), "abcde");
  auto big = ReadRequest(reader(chunkedHead + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"), limits);
  ASSERT_FALSE(big.err);
  // Chunks of 3 and 3 make 6 bytes. The first chunk is still delivered, and the second is refused
  // before any of its bytes are handed out.
  auto [text, err] = base::ReadAll(*big.value.body);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(err.kind(), base::ErrorKind::kBodyTooLarge);
  EXPECT_EQ(err.message(), "http: request body too large");
}

// The lines inside a chunked body are measured on their own: the head takes 47 of the 50 bytes
// allowed, yet a further chunk line of 7 bytes is accepted. In the trailer row the two lines have
// 15 and 45 bytes, each within the limit, but the block is counted as a whole and passes it.
TEST(ReadRequest, ChunkLinesAndTrailersAreHeldToTheHeaderLimit) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";  // 47 bytes
  const struct {
    const char* name;
    std::string chunks;
    bool tooLarge;
  } cases[] = {
      {"short lines", "3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n", false},
      {"long extension", "3;" + std::string(60, 'e') + "\r\nabc\r\n0\r\n\r\n", true},
      {"long trailer block",
       "0\r\n" + std::string(10, 'T') + ": 1\r\nU: " + std::string(40, 'u') + "\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [req, err] = ReadRequest(reader(head + c.chunks), {50, 0});
    ASSERT_FALSE(err) << err.message();
    auto [text, bodyErr] = base::ReadAll(*req.body);
    if (!c.tooLarge) {
      EXPECT_FALSE(bodyErr) << bodyErr.message();
      continue;
    }
    // Although the header limit is the one exceeded, the error has the kind for bodies, because
    // the head was accepted long before; the message tells which part was too long.
    EXPECT_EQ(bodyErr.kind(), base::ErrorKind::kBodyTooLarge);
    EXPECT_EQ(bodyErr.message(), "http: request body too large: chunk line or trailer block");
  }
}

// The query is cut off at the question mark, and scheme and authority are dropped. An absolute
// target without a path becomes "/", while authority form and an empty target give an empty path.
// Escapes are kept: "/a%2Fb" is not turned into "/a/b".
TEST(RoutePath, IsWhatRoutesAreMatchedAgainst) {
  const struct {
    std::string_view target, want;
  } cases[] = {
      {"/items/42?full=1", "/items/42"},
      {"/a%2Fb?", "/a%2Fb"},
      {"/", "/"},
      {"http://h:8080/a/b?c", "/a/b"},
      {"http://h", "/"},
      {"http://h?q", "/"},
      {"*", "*"},
      {"h:443", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RoutePath(c.target), c.want);
  }
  // The same as the reader's own.
  auto [req, err] = ReadRequest(reader("GET http://h/z?q HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(err);
  EXPECT_EQ(req.routePath, RoutePath(req.target));
}

TEST(DiscardBody, SkipsTheRestOnceAndLeavesFailedBodiesAlone) {
  auto in = reader("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /n HTTP/1.1\r\n\r\n");
  auto [req, err] = ReadRequest(in);
  ASSERT_FALSE(err);
  char b[1];
  // Takes the 'a' only, so that the skip below begins in the middle of the body with "bc" still to
  // go.
  ASSERT_EQ(req.body->Read(b).value, 1u);
  EXPECT_FALSE(DiscardBody(*req.body));
  EXPECT_TRUE(req.body->Read(b).err.IsEndOfInput());
  // Finding /n shows that the skip stopped exactly at the body's end, as the next request follows
  // it without a gap.
  EXPECT_EQ(ReadRequest(in).value.target, "/n");

  auto bad = ReadRequest(reader("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  ASSERT_FALSE(bad.err);
  // The fault has not been reported yet, since nothing has read this body, so the first skip has
  // to pass it on.
  const base::Error first = DiscardBody(*bad.value.body);
  EXPECT_EQ(first.message(), R"(http: malformed chunk size "zz")");
  EXPECT_FALSE(DiscardBody(*bad.value.body));  // reported once is enough
}

}  // namespace
}  // namespace http
