// The same framing fed to both sides: the plugin's request reader with its
// chunked body reader, and the host's response reader. Each case is a head's
// field lines and the bytes after it, sent once behind a request line and
// once behind a status line, with a second message after it. Both sides must
// refuse it, or accept it with the same body and read the second message
// from the same place. Every intended difference is listed below with its
// reason; the sides share their rules (vesh/http1/http1.h), so a new
// difference means a rule was copied again.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/host/response.h"
#include "vesh/http1/http1.h"
#include "vesh/protocol/http/buffered_reader.h"
#include "vesh/protocol/http/request_reader.h"
#include "vesh/protocol/http/response.h"

namespace {

struct Reading {
  bool refused = false;
  std::string body;
  bool nextRead = false;  // the message after it was read, whole, where it starts
  bool operator==(const Reading&) const = default;
};

std::string describe(const Reading& r) {
  if (r.refused) return "refused";
  return "body " + testing::PrintToString(r.body) + (r.nextRead ? ", next read" : ", next lost");
}

Reading refused() {
  Reading r;
  r.refused = true;
  return r;
}

std::string version(int minor) { return "HTTP/1." + std::to_string(minor); }

Reading pluginReads(std::string_view head, std::string_view rest, int minor) {
  const std::string wire = "POST / " + version(minor) + "\r\n" + std::string(head) + "\r\n" +
                           std::string(rest) + "GET /next HTTP/1.1\r\n\r\n";
  auto in = std::make_shared<http::BufferedReader>(testsupport::BytesSource(wire), 4096);
  auto [req, err] = http::ReadRequest(in);
  if (err) return refused();
  auto [body, bodyErr] = http::ReadBody(*req.body);
  if (bodyErr) return refused();
  auto next = http::ReadRequest(in);
  return {false, body, !next.err && next.value.target == "/next"};
}

Reading hostReads(std::string_view head, std::string_view rest, int minor) {
  const std::string wire = version(minor) + " 200 OK\r\n" + std::string(head) + "\r\n" +
                           std::string(rest) + "HTTP/1.1 204 No Content\r\n\r\n";
  host::ResponseReader reader;
  reader.Begin("POST");
  std::string_view left = wire;
  auto [n, err] = reader.Feed(left);
  if (err) return refused();
  left.remove_prefix(n);
  if (!reader.Complete() && reader.End()) return refused();
  auto [res, takeErr] = reader.Take();
  if (takeErr) return refused();
  Reading out{false, res.Body, false};
  if (!res.LastOnStream) {
    reader.Begin("GET");
    auto [m, nextErr] = reader.Feed(left);
    out.nextRead =
        !nextErr && m == left.size() && reader.Complete() && reader.Take().value.Status == 204;
  }
  return out;
}

constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

struct Case {
  std::string name;
  std::string head;  // field lines, each with its CR LF
  std::string rest;  // the bytes after the head's empty line
  int minor = 1;
  bool refused = false;
  std::string body;  // when accepted
};

std::vector<Case> agreedCases() {
  std::vector<Case> cases = {
      // Content-Length.
      {"length", "Content-Length: 3\r\n", "abc", 1, false, "abc"},
      {"length zero", "Content-Length: 0\r\n", "", 1, false, ""},
      {"length with blanks around it", "Content-Length: \t3 \r\n", "abc", 1, false, "abc"},
      {"identical lengths are one", "Content-Length: 3\r\ncontent-length: 3\r\n", "abc", 1, false,
       "abc"},
      {"differing lengths", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", 1, true, ""},
      {"lengths differing in spelling", "Content-Length: 3\r\nContent-Length: 003\r\n", "abc", 1,
       true, ""},
      {"length list", "Content-Length: 3, 3\r\n", "abc", 1, true, ""},
      {"signed length", "Content-Length: +3\r\n", "abc", 1, true, ""},
      {"empty length", "Content-Length:\r\n", "", 1, true, ""},
      {"length past 63 bits", "Content-Length: 9223372036854775808\r\n", "", 1, true, ""},
      // Transfer-Encoding.
      {"chunked", std::string(kChunked), "3\r\nabc\r\n0\r\n\r\n", 1, false, "abc"},
      {"chunked in any case", "Transfer-Encoding: CHUNKED\r\n", "1\r\nx\r\n0\r\n\r\n", 1, false,
       "x"},
      {"other coding", "Transfer-Encoding: gzip\r\n", "", 1, true, ""},
      {"coding list", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 1, true, ""},
      {"chunked twice", std::string(kChunked) + std::string(kChunked), "0\r\n\r\n", 1, true, ""},
      {"length and coding", "Content-Length: 5\r\n" + std::string(kChunked), "0\r\n\r\n", 1, true,
       ""},
      {"coding and length", std::string(kChunked) + "Content-Length: 0\r\n", "0\r\n\r\n", 1, true,
       ""},
      {"coding in HTTP/1.0", std::string(kChunked), "1\r\nx\r\n0\r\n\r\n", 0, true, ""},
      {"length in HTTP/1.0", "Content-Length: 1\r\n", "x", 0, false, "x"},
      // Field lines.
      {"folded field", "X-A: b\r\n c\r\nContent-Length: 0\r\n", "", 1, true, ""},
      {"blank before colon", "Content-Length : 0\r\n", "", 1, true, ""},
      {"no colon", "Content-Length 0\r\n", "", 1, true, ""},
      {"control byte in a value", "X-A: b\x01\r\nContent-Length: 0\r\n", "", 1, true, ""},
      {"bare LF", "Content-Length: 0\n", "", 1, true, ""},
      // Chunk-size lines.
      {"upper-case hex", std::string(kChunked), "A\r\n0123456789\r\n0\r\n\r\n", 1, false,
       "0123456789"},
      {"extensions", std::string(kChunked), "1;a;b=c;d=\"e;f\"\r\nx\r\n0;z\r\n\r\n", 1, false, "x"},
      {"blank before \";\"", std::string(kChunked), "1 ;a\r\nx\r\n0\r\n\r\n", 1, false, "x"},
      {"blank after \";\"", std::string(kChunked), "1; a\r\nx\r\n0\r\n\r\n", 1, false, "x"},
      {"blanks around \"=\"", std::string(kChunked), "1;a = \"b\" ;c\r\nx\r\n0\r\n\r\n", 1, false,
       "x"},
      {"quoted-pair", std::string(kChunked), "1;a=\"\\\"\"\r\nx\r\n0\r\n\r\n", 1, false, "x"},
      {"extension without a name", std::string(kChunked), "1;=b\r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"extension without a value", std::string(kChunked), "1;a=\r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"open quote", std::string(kChunked), "1;a=\"b\r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"blank and no \";\"", std::string(kChunked), "1 \r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"blank after an extension", std::string(kChunked), "1;a \r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"no size", std::string(kChunked), ";a\r\nx\r\n0\r\n\r\n", 1, true, ""},
      {"size past 63 bits", std::string(kChunked), "8000000000000000\r\nx\r\n", 1, true, ""},
      {"data longer than its size", std::string(kChunked), "1\r\nxy\r\n0\r\n\r\n", 1, true, ""},
      {"bare LF after a chunk size", std::string(kChunked), "1\nx\r\n0\r\n\r\n", 1, true, ""},
      // Trailers.
      {"trailer dropped", std::string(kChunked), "1\r\nx\r\n0\r\nServer-Timing: a\r\nB: c\r\n\r\n",
       1, false, "x"},
      {"malformed trailer", std::string(kChunked), "0\r\nno colon\r\n\r\n", 1, true, ""},
      {"folded trailer", std::string(kChunked), "0\r\nA: b\r\n c\r\n\r\n", 1, true, ""},
  };
  // Every field of the header section only refuses the message as a trailer.
  for (const char* field : {"Connection: close", "Content-Length: 5", "Transfer-Encoding: chunked",
                            "Trailer: X", "Host: a", "Keep-Alive: timeout=5", "TE: trailers",
                            "Upgrade: h2c", "Expect: 100-continue", "content-type: a/b"}) {
    cases.push_back({std::string("trailer ") + field, std::string(kChunked),
                     "0\r\n" + std::string(field) + "\r\n\r\n", 1, true, ""});
  }
  return cases;
}

TEST(Http1Differential, BothSidesReadTheSameFramingAlike) {
  for (const Case& c : agreedCases()) {
    SCOPED_TRACE(c.name);
    const Reading plugin = pluginReads(c.head, c.rest, c.minor);
    const Reading host = hostReads(c.head, c.rest, c.minor);
    EXPECT_EQ(plugin.refused, c.refused) << "plugin: " << describe(plugin);
    EXPECT_EQ(host.refused, c.refused) << "host: " << describe(host);
    if (c.refused) continue;
    EXPECT_EQ(plugin.body, c.body);
    EXPECT_EQ(host.body, c.body);
    EXPECT_TRUE(plugin.nextRead);
    // An HTTP/1.0 answer is the last on its stream: the host reads on only in 1.1.
    EXPECT_EQ(host.nextRead, c.minor == 1);
  }
}

// Where the two sides mean to differ, each reading stated.
TEST(Http1Differential, IntendedDifferencesAreTheListedOnes) {
  const struct {
    const char* name;
    std::string head, rest;
    Reading plugin, host;
    const char* why;
  } cases[] = {
      {"no framing field", "X-A: b\r\n", "", Reading{false, "", true},
       Reading{false, "HTTP/1.1 204 No Content\r\n\r\n", false},
       "RFC 9112 section 6.3: a request without Content-Length or Transfer-Encoding has no "
       "body, a response's body runs to the end of the stream "
       "(http1::MessageKind)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    const Reading plugin = pluginReads(c.head, c.rest, 1);
    const Reading host = hostReads(c.head, c.rest, 1);
    EXPECT_EQ(plugin, c.plugin) << describe(plugin);
    EXPECT_EQ(host, c.host) << describe(host);
    EXPECT_NE(plugin, host);  // still a difference, or it belongs in the table above
  }
}

// Connection options: whether a message is the last on its stream. The
// plugin reads Connection fields through http::HasToken, the host through
// its response reader.
TEST(Http1Differential, ConnectionOptionsDifferOnlyWhereListed) {
  const struct {
    std::string_view value;
    bool pluginCloses, hostCloses;
    const char* why;
  } cases[] = {
      {"close", true, true, ""},
      {"Keep-Alive, CLOSE", true, true, ""},
      {"closed", false, false, ""},
      {"\"close\"", false, false, ""},
      {"upgrade,  close ", true, true, ""},
      {"foo close", true, false,
       "Blanks end an option on the plugin only (http1::ListSeparators): a server may close "
       "after any answer, a client reads the list as the RFC writes it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.why);
    EXPECT_EQ(http::HasToken(c.value, "close"), c.pluginCloses);
    host::ResponseReader reader;
    reader.Begin("GET");
    const std::string wire =
        "HTTP/1.1 200 OK\r\nConnection: " + std::string(c.value) + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_FALSE(reader.Feed(wire).err);
    ASSERT_TRUE(reader.Complete());
    EXPECT_EQ(reader.Take().value.LastOnStream, c.hostCloses);
  }
}

}  // namespace
