// The wire form of a request's head and the requests that are refused
// before anything is sent.
#include "vesh/host/request.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"

namespace host {
namespace {

// Either the head or the error, never both: a refused request leaves
// nothing to send.
TEST(EncodeRequestHead, WritesTheHeadOrRefusesWhatWouldBreakTheStream) {
  // Shared by three rows. Its content does not show in a head; its one byte matches the BodyLength
  // of 1 set further down.
  const auto stream = std::make_shared<base::StringInputStream>("x");
  // The host's own fields come first (Host, X-Request-Id, Vesh-Timeout, TE), then the caller's in
  // their order, then the length or coding. A caller's Host, id or TE, in any case, drops the
  // host's field and stays in the caller's place: with "host" and "x-request-id" given, TE is the
  // first line left. Fields that frame the body or carry the timeout are refused instead of
  // replaced.
  const struct {
    std::string name;
    // Filled in the order method, target, headers, body, body stream, timeout. A timeout of 250 ms
    // is written as "Vesh-Timeout: 250"; 0 and -5 write no field.
    Request request;
    // One of the two is empty in each row. Refused bytes are quoted in the error with escapes, so
    // a CR LF in a target shows as \r\n and does not break the message.
    std::string head, err;
  } cases[] = {
      {"GET without body",
       {"GET", "/items/1?full=1", {}, "", nullptr},
       "GET /items/1?full=1 HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\n\r\n",
       ""},
      {"body in memory",
       {"PUT", "/kv/a", {{"Content-Type", "text/plain"}}, "hi", nullptr},
       "PUT /kv/a HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\nContent-Type: "
       "text/plain\r\n"
       "Content-Length: 2\r\n\r\n",
       ""},
      {"POST with an empty body still says so",
       {"POST", "/echo/1", {}, "", nullptr},
       "POST /echo/1 HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: "
       "trailers\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"DELETE with a body",
       {"DELETE", "/kv/a", {}, "why", nullptr},
       "DELETE /kv/a HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: "
       "trailers\r\nContent-Length: 3\r\n\r\n",
       ""},
      {"body stream",
       {"POST", "/up", {}, "", stream},
       "POST /up HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       ""},
      {"own Host and id win, in their place",
       {"GET", "/", {{"host", "kv"}, {"x-request-id", "mine"}, {"X-Pad", "  a b  "}}, "", nullptr},
       "GET / HTTP/1.1\r\nTE: trailers\r\nhost: kv\r\nx-request-id: mine\r\nX-Pad: a b\r\n\r\n",
       ""},
      {"any token is a method",
       {"PURGE", "*", {}, "", nullptr},
       "PURGE * HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\n\r\n",
       ""},
      {"method with a blank", {"GE T", "/", {}, "", nullptr}, "", R"(invalid method "GE T")"},
      {"empty method", {"", "/", {}, "", nullptr}, "", R"(invalid method "")"},
      {"empty target", {"GET", "", {}, "", nullptr}, "", "empty request target"},
      {"target with a blank",
       {"GET", "/a b", {}, "", nullptr},
       "",
       R"(invalid request target "/a b")"},
      {"target with a line end",
       {"GET", "/a\r\nX: y", {}, "", nullptr},
       "",
       R"(invalid request target "/a\r\nX: y")"},
      {"header name with a colon",
       {"GET", "/", {{"X:Y", "1"}}, "", nullptr},
       "",
       R"(invalid header name "X:Y")"},
      {"header value with a line end",
       {"GET", "/", {{"X-A", "1\r\nX-B: 2"}}, "", nullptr},
       "",
       R"(invalid value for header X-A: "1\r\nX-B: 2")"},
      {"header value with NUL",
       {"GET", "/", {{"X-A", std::string("a\0b", 3)}}, "", nullptr},
       "",
       R"(invalid value for header X-A: "a\x00b")"},
      {"own length",
       {"POST", "/", {{"content-length", "2"}}, "hi", nullptr},
       "",
       "content-length is set by the host from the body"},
      {"own coding",
       {"POST", "/", {{"Transfer-Encoding", "chunked"}}, "", nullptr},
       "",
       "Transfer-Encoding is set by the host from the body"},
      {"body and stream",
       {"POST", "/", {}, "hi", stream},
       "",
       "a request has a body or a body stream, not both"},
      {"timeout as the whole budget, after the id",
       {"PUT", "/kv/a", {{"X-Pad", "1"}}, "hi", nullptr, std::chrono::milliseconds(250)},
       "PUT /kv/a HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nVesh-Timeout: 250\r\n"
       "TE: trailers\r\nX-Pad: 1\r\nContent-Length: 2\r\n\r\n",
       ""},
      {"no timeout, no field",
       {"GET", "/", {}, "", nullptr, std::chrono::milliseconds(-5)},
       "GET / HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\n\r\n",
       ""},
      {"body stream of a known length",
       [&] {
         Request r{"PUT", "/up", {}, "", stream};
         // With a length given, the stream goes out under "Content-Length: 1" instead of the
         // chunked coding that a stream of unknown length gets.
         r.BodyLength = 1;
         return r;
       }(),
       "PUT /up HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nTE: trailers\r\n"
       "Content-Length: 1\r\n\r\n",
       ""},
      {"own TE wins",
       {"GET", "/", {{"te", "trailers, deflate"}}, "", nullptr},
       "GET / HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: id-1\r\nte: trailers, deflate\r\n\r\n",
       ""},
      {"length without a stream",
       [] {
         Request r{"PUT", "/up", {}, "x", nullptr};
         // The length agrees with the one-byte body and is refused all the same: BodyLength
         // belongs to a stream, and a body in memory is measured by the host.
         r.BodyLength = 1;
         return r;
       }(),
       "", "a request has a BodyLength without a BodyStream"},
      {"answer streamed and handed on",
       [] {
         Request r{"GET", "/", {}, "", nullptr};
         r.StreamAnswer = true;
         // Encoding refuses the request before any answer exists, so this is not called; it only
         // has to be set.
         r.OnAnswerBytes = [](std::string_view) { return base::Error(); };
         return r;
       }(),
       "", "a request has StreamAnswer or OnAnswerBytes, not both"},
      {"own timeout field",
       {"GET", "/", {{"vesh-timeout", "200"}}, "", nullptr},
       "",
       "vesh-timeout is set by the host from the request's timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "id-1" is the id for a request that brings none; the row with its own "x-request-id" must
    // not show it.
    auto [head, err] = EncodeRequestHead(c.request, "id-1");
    // No error has an empty message, so this one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(err.message(), c.err);
    // For a refused request this checks that no part of a head was left in the result.
    EXPECT_EQ(head, c.head);
  }
}

// The second argument is the fallback id. The field is found by its name, whatever its case; in
// the second call the same value under another name does not count.
TEST(RequestId, OwnFieldWinsInAnyCase) {
  EXPECT_EQ(RequestId({"GET", "/", {{"X-REQUEST-ID", "mine"}}, "", nullptr}, "given"), "mine");
  EXPECT_EQ(RequestId({"GET", "/", {{"X-Other", "mine"}}, "", nullptr}, "given"), "given");
}

}  // namespace
}  // namespace host
