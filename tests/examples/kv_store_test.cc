// The key-value example's routes, served in memory by the harness.
#include "kv_store.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vesh/serve/harness.h"

namespace {

class KvStore : public testing::Test {
 protected:
  KvStore() : harness_(store_.Routes()) {}

  // Sends a Content-Type header just when one is given, which lets tests see the store's default
  // type. The check here covers the exchange itself; a refusal such as 404 is an ordinary response
  // that the caller inspects.
  serve::ClientResponse Do(std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string_view contentType = {}) {
    protocol::Headers headers;
    if (!contentType.empty()) headers.SetKeyValue("Content-Type", std::string(contentType));
    auto [res, err] = harness_.Do(method, target, body, headers);
    EXPECT_FALSE(err) << err.message();
    return res;
  }

  // Must stay above harness_: members are built in declaration order and the harness is made from
  // this store's routes.
  kv::Store store_;
  serve::Harness harness_;
};

TEST_F(KvStore, PutGetHeadDelete) {
  EXPECT_EQ(Do("PUT", "/kv/a", "one", "text/x-one").Status, 201);
  EXPECT_EQ(Do("PUT", "/kv/a", "uno").Status, 204);  // replaced
  const serve::ClientResponse got = Do("GET", "/kv/a");
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body, "uno");
  // The replacement came without a type, so the default applies; "text/x-one" from the first PUT
  // does not survive.
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  const serve::ClientResponse head = Do("HEAD", "/kv/a");
  EXPECT_EQ(head.Status, 200);
  // HEAD announces the length of "uno" but carries no body.
  EXPECT_EQ(head.Header("Content-Length"), "3");
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(Do("DELETE", "/kv/a").Status, 204);
  const serve::ClientResponse gone = Do("GET", "/kv/a");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Header("Ostrevan-Plugin-Error-Code"), "kv: no key a");
  EXPECT_EQ(Do("DELETE", "/kv/a").Status, 404);
}

// The blank line between the two entries is skipped and not counted as an import. Errors give the
// line number, and an import is not undone as a whole: what was stored before the bad line stays.
TEST_F(KvStore, ImportStoresEachLineAndStopsAtTheFirstBadOne) {
  harness_.SetDelivery(5, 4096);  // lines split across reads
  const serve::ClientResponse ok =
      Do("POST", "/kv-import",
         "{\"key\":\"a\",\"value\":\"one\"}\n\n"
         "{\"key\":\"b\",\"value\":\"two\",\"contentType\":\"text/x-two\"}");  // no last line end
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, R"({"imported":2})");
  EXPECT_EQ(Do("GET", "/kv/a").Body, "one");
  EXPECT_EQ(Do("GET", "/kv/b").Header("Content-Type"), "text/x-two");
  const struct {
    std::string_view body;
    int status;
    std::string_view code;
  } bad[] = {
      {"{\"key\":\"c\",\"value\":\"3\"}\n{\"value\":\"x\"}\n", 400, "kv: line 2: no \"key\""},
      {"{\"key\":\"d\",\"value\":\"4\"}\nnot json\n", 400, "kv: line 2: json: syntax error"},
      {"{\"key\":\"e\",\"value\":5}\n", 400, "kv: line 1: json: cannot decode"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    const serve::ClientResponse res = Do("POST", "/kv-import", c.body);
    EXPECT_EQ(res.Status, c.status);
    // Compares just the beginning, since the JSON decoder may add detail after it.
    EXPECT_TRUE(res.Header("Ostrevan-Plugin-Error-Code").starts_with(c.code))
        << res.Header("Ostrevan-Plugin-Error-Code");
  }
  // The lines before a bad one stay stored.
  EXPECT_EQ(Do("GET", "/kv/c").Body, "3");
  EXPECT_EQ(Do("GET", "/kv/d").Body, "4");
}

TEST_F(KvStore, KeysAreDecodedPathSegments) {
  EXPECT_EQ(Do("PUT", "/kv/a%20b", "1").Status, 201);
  EXPECT_EQ(Do("GET", "/kv/a%20b").Body, "1");
  // In the query a plus sign stands for a space, so the prefix is "a " and matches the key stored
  // through %20.
  EXPECT_EQ(Do("GET", "/kv?prefix=a+").Body, R"({"keys":["a b"],"truncated":false})");
  EXPECT_EQ(Do("PUT", "/kv/%FF", "1").Status, 400);  // could never be listed as JSON
}

TEST_F(KvStore, OtherMethodsGet405WithAllow) {
  const serve::ClientResponse post = Do("POST", "/kv/a", "x");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("Allow"), "DELETE, GET, HEAD, OPTIONS, PUT");
  // Allow depends on the route: the listing has no PUT or DELETE, unlike a single key.
  EXPECT_EQ(Do("DELETE", "/kv").Header("Allow"), "GET, HEAD, OPTIONS");
}

TEST_F(KvStore, ListsKeysByPrefixUpToTheLimit) {
  // Stored out of order, so the sorted listings below cannot come from insertion order.
  for (const char* key : {"b", "ab", "aa", "a", "c"})
    ASSERT_EQ(Do("PUT", std::string("/kv/") + key, "v").Status, 201);
  // With three keys under "a", a limit of 2 reports truncation and a limit of 3 does not: the flag
  // means that more keys exist, not that the limit was reached.
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 200, R"({"keys":["a","aa","ab","b","c"],"truncated":false})"},
      {"?prefix=a", 200, R"({"keys":["a","aa","ab"],"truncated":false})"},
      {"?prefix=a&limit=2", 200, R"({"keys":["a","aa"],"truncated":true})"},
      {"?prefix=a&limit=3", 200, R"({"keys":["a","aa","ab"],"truncated":false})"},
      {"?prefix=z", 200, R"({"keys":[],"truncated":false})"},
      {"?limit=0", 400, "kv: limit must be a whole number from 1"},
      {"?limit=-1", 400, "kv: limit must be a whole number from 1"},
      {"?limit=ten", 400, "kv: limit must be a whole number from 1"},
      {"?limit=99999999999999999999", 400, "kv: limit must be a whole number from 1"},
      // The request reader refuses a bad escape before any handler runs.
      {"?prefix=%zz", 400, R"(invalid request target "/kv?prefix=%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const serve::ClientResponse res = Do("GET", "/kv" + c.query);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
  }
}

// Two keys and three bytes per value. The 413 for "b" stores nothing, so the next PUT of "b" still
// creates it with 201 and takes the second place; "c" then finds the store full.
TEST_F(KvStore, ConfigurationLimitsKeysAndValues) {
  ASSERT_FALSE(store_.Configure(R"({"logLevel":"INFO","maxKeys":2,"maxValueBytes":3})"));
  EXPECT_EQ(Do("PUT", "/kv/a", "123").Status, 201);
  EXPECT_EQ(Do("PUT", "/kv/b", "1234").Status, 413);
  EXPECT_EQ(Do("PUT", "/kv/b", "1").Status, 201);
  const serve::ClientResponse full = Do("PUT", "/kv/c", "1");
  EXPECT_EQ(full.Status, 507);
  EXPECT_EQ(full.Header("Ostrevan-Plugin-Error-Code"), "kv: store is full");
  EXPECT_EQ(Do("PUT", "/kv/a", "2").Status, 204);  // replacing needs no room
  // An import keeps the same limits, and a line far longer than a value can
  // be is refused before it is held whole.
  EXPECT_EQ(Do("POST", "/kv-import", "{\"key\":\"c\",\"value\":\"1\"}").Status, 507);
  // Uses a key that already exists, so the refusal can only come from the four-byte value and not
  // from a full store.
  EXPECT_EQ(Do("POST", "/kv-import", "{\"key\":\"a\",\"value\":\"1234\"}").Status, 413);
  // The line has neither a closing quote nor a line end, yet the answer is about its length and
  // not about JSON syntax.
  const serve::ClientResponse tooLong =
      Do("POST", "/kv-import", "{\"key\":\"a\",\"value\":\"" + std::string(8000, 'x'));
  EXPECT_EQ(tooLong.Status, 400);
  EXPECT_EQ(tooLong.Header("Ostrevan-Plugin-Error-Code"), "kv: line 1 is too long");
}

// One store goes through all the rows, so a setting that slipped through from a refused document
// would show in the PUT at the end.
TEST_F(KvStore, BadConfigurationIsRefusedAndChangesNothing) {
  const struct {
    std::string json, err;
  } cases[] = {
      {R"({"maxKeys":"2"})", "json: cannot decode string into field \"maxKeys\" of type int64"},
      {R"({"maxKeys":0})", "kv: maxKeys and maxValueBytes must be at least 1"},
      {R"({"maxValueBytes":-1})", "kv: maxKeys and maxValueBytes must be at least 1"},
      {"[]", ""},  // any type error; the decoder words it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const base::Error err = store_.Configure(c.json);
    EXPECT_TRUE(err);
    if (!c.err.empty()) {
      EXPECT_EQ(err.message(), c.err);
    }
  }
  EXPECT_EQ(Do("PUT", "/kv/a", std::string(1000, 'v')).Status, 201);  // defaults still hold
}

}  // namespace

namespace {

TEST_F(KvStore, ExportStreamsEveryEntryAsAJsonLine) {
  EXPECT_EQ(Do("PUT", "/kv/a", "1", "text/plain").Status, 201);
  // The key decodes to a quote and a backslash, both of which need escaping in JSON. The explicit
  // length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(Do("PUT", "/kv/q%22%5C", std::string("\0\xff", 2)).Status, 201);
  const serve::Exchange ex = harness_.Send("GET /kv-export HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(ex.ServeError);
  // Text goes out as "value", while bytes that are not UTF-8 go out as "base64": 00 FF splits into
  // the six-bit groups 0, 15 and 60, giving "AP8=".
  const std::string lines =
      "{\"key\":\"a\",\"type\":\"text/plain\",\"value\":\"1\"}\n"
      "{\"key\":\"q\\\"\\\\\",\"type\":\"application/octet-stream\",\"base64\":\"AP8=\"}\n";
  char size[16];
  // Chunk sizes are written in hexadecimal on the wire.
  std::snprintf(size, sizeof size, "%zx", lines.size());
  EXPECT_NE(ex.Wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << ex.Wire;
  EXPECT_NE(ex.Wire.find("Content-Type: application/x-ndjson\r\n"), std::string::npos);
  // The whole export fits one chunk: its size, the lines, then the zero chunk that ends the body.
  EXPECT_TRUE(ex.Wire.ends_with("\r\n\r\n" + std::string(size) + "\r\n" + lines + "\r\n0\r\n\r\n"))
      << ex.Wire;
}

TEST_F(KvStore, AnExportImportsAsItWas) {
  const std::string binary("\0\xff\x10z", 4);  // not UTF-8: exported as base64
  EXPECT_EQ(Do("PUT", "/kv/a", "1", "text/plain").Status, 201);
  EXPECT_EQ(Do("PUT", "/kv/b", binary).Status, 201);
  EXPECT_EQ(Do("PUT", "/kv/c", "").Status, 201);
  // HTTP/1.0 has no chunked coding, so the body can be passed on to the import as it is.
  const std::string exported =
      harness_.Send("GET /kv-export HTTP/1.0\r\n\r\n").Responses.at(0).Body;

  kv::Store other;
  serve::Harness copy(other.Routes());
  auto [imported, err] = copy.Do("POST", "/kv-import", exported, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(imported.Body, R"({"imported":3})");
  // Comparing the second export byte for byte covers keys, types, values and order at once,
  // including the empty value of "c".
  EXPECT_EQ(copy.Send("GET /kv-export HTTP/1.0\r\n\r\n").Responses.at(0).Body, exported);
  auto [b, bErr] = copy.Do("GET", "/kv/b", "", {});
  EXPECT_EQ(b.Body, binary);

  // The first row lacks the padding sign, the second has a character outside the alphabet, and the
  // third leaves open which of two values is meant.
  const struct {
    std::string_view line, code;
  } bad[] = {
      {R"({"key":"x","base64":"AP8"})", "kv: line 1: \"base64\" is not base64"},
      {R"({"key":"x","base64":"A?8="})", "kv: line 1: \"base64\" is not base64"},
      {R"({"key":"x","value":"1","base64":"AP8="})", "kv: line 1: both \"value\" and \"base64\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    const serve::ClientResponse res = Do("POST", "/kv-import", c.line);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"), c.code);
  }
}

// Each line takes 82 bytes, so the export is 164000 bytes long and needs at least ten chunks of up
// to 17 * 1024 bytes.
TEST_F(KvStore, ExportOfManyEntriesGoesInBoundedParts) {
  for (int i = 0; i < 2000; ++i) {
    // Counting from 10000 keeps the keys equally long, so their sorted order is the numeric one
    // and k10000 comes first.
    ASSERT_EQ(Do("PUT", "/kv/k" + std::to_string(10000 + i), std::string(20, 'v')).Status, 201);
  }
  // An HTTP/1.0 client gets it whole, framed by its length.
  const serve::Exchange whole = harness_.Send("GET /kv-export HTTP/1.0\r\n\r\n");
  // An assertion and not an expectation, because the next line indexes the first response.
  ASSERT_EQ(whole.Responses.size(), 1u);
  const std::string& body = whole.Responses[0].Body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2000);
  EXPECT_TRUE(body.starts_with(
      "{\"key\":\"k10000\",\"type\":\"application/octet-stream\",\"value\":\"vvvv"))
      << body.substr(0, 80);

  const serve::Exchange parts = harness_.Send("GET /kv-export HTTP/1.1\r\n\r\n");
  // Starts at the first chunk size, just past the four characters that end the header block.
  std::size_t at = parts.Wire.find("\r\n\r\n") + 4, chunks = 0, total = 0;
  for (;;) {
    // std::stoul stops at the line end after the hexadecimal digits, so the few characters taken
    // beyond them do no harm.
    const std::size_t size = std::stoul(parts.Wire.substr(at, 8), nullptr, 16);
    if (size == 0) break;
    EXPECT_LE(size, 17u * 1024);
    total += size;
    ++chunks;
    // Steps over the size line, the data and the line end after the data. With "10" at 100, the
    // line end is at 102, the data fills 104 to 119 and the next size begins at 122.
    at = parts.Wire.find("\r\n", at) + 2 + size + 2;
  }
  // The chunks together must carry as much as the unchunked answer, so nothing is lost or repeated
  // at their borders.
  EXPECT_EQ(total, body.size());
  EXPECT_GT(chunks, 1u);
}

}  // namespace
