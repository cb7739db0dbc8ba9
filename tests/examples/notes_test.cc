// The notes example, served in memory by the harness as RunPlugin serves it.
#include "notes.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesh/serve/harness.h"

namespace {

using ::testing::HasSubstr;

// README: harness test
// A harness over a fresh plugin for each test, configured as a file would.
class NotesTest : public testing::Test {
 protected:
  // `config` is the plugin's JSON configuration. A derived fixture passes its own text to run the
  // same helpers under other limits.
  explicit NotesTest(std::string_view config = R"({"logLevel":"INFO","maxNotes":1000})")
      : harness_(notes_.Setup(), config) {}

  // Fails the test only when the exchange itself gives an error. A 4xx or 5xx answer comes back as
  // a normal response, so callers check `Status` themselves.
  serve::ClientResponse Do(std::string_view method, std::string_view target,
                           std::string_view body = {}) {
    auto [res, err] = harness_.Do(method, target, body);
    EXPECT_FALSE(err) << err.message();
    return res;
  }
  // Both arguments are spliced into the JSON unescaped: `title` must hold no quote or backslash,
  // and `tags` must be the text of a JSON array. A failed ASSERT here returns from this helper
  // only; the calling test runs on.
  void post(const std::string& title, const std::string& tags = "[]") {
    ASSERT_EQ(Do("POST", "/notes", R"({"title":")" + title + R"(","tags":)" + tags + "}").Status,
              201);
  }

  // Must stay declared before `harness_`: members are initialised in declaration order, and
  // `harness_` is built from `notes_.Setup()`. Destruction runs in reverse, so the harness goes
  // first.
  notes::Notes notes_;
  serve::Harness harness_;
};

TEST_F(NotesTest, PostStoresTheNoteAndLogsIt) {
  const serve::ClientResponse res =
      Do("POST", "/notes", R"({"title":"milk","body":"2 l","tags":["shop"]})");
  EXPECT_EQ(res.Status, 201);
  EXPECT_EQ(res.Header("Location"), "/notes/1");
  EXPECT_EQ(res.Body, R"({"id":1,"title":"milk","body":"2 l","tags":["shop"]})");
  // Reading the note back must give byte for byte what the POST answered, member order included.
  EXPECT_EQ(Do("GET", "/notes/1").Body, res.Body);

  const std::vector<serve::LogEntry> logs = harness_.Logs();
  // One entry after a POST and a GET: the read logs nothing. The ASSERT also guards the indexing
  // below.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "INFO");
  EXPECT_EQ(logs[0].Message, "note 1 created");
}
// README: end

TEST_F(NotesTest, BadNotesGet4xxNamingWhatIsWrong) {
  // The 201-character title is one past the limit. In the `junk` case the object fills offsets 0
  // to 12 and a space is at 13, so the stray text starts at 14. Well-formed JSON with a wrong
  // member gets 422, text that does not parse 400, and an oversized body 413.
  const struct {
    std::string body;
    protocol::ResponseStatus status;
    std::string err;
  } cases[] = {
      {"{}", 422, R"(json: member "title" is required)"},
      {R"({"title":""})", 422,
       R"(json: member "title": expected a string of 1 to 200 characters, got 0 characters)"},
      {R"({"title":")" + std::string(201, 'x') + R"("})", 422,
       R"(json: member "title": expected a string of 1 to 200 characters, got 201 characters)"},
      {R"({"title":"a","tags":["x",""]})", 422,
       R"(json: member "tags[1]": expected a tag of 1 to 50 bytes)"},
      {R"({"title":"a","tags":"x"})", 422,
       R"(json: member "tags": expected an array of 0 to 20 elements, got a string)"},
      {R"({"title":"a","body":7})", 422, R"(json: member "body": expected a string, got a number)"},
      {R"({"title":"a","Body":"b"})", 422, R"(json: unknown member "Body")"},
      {R"({"title":"a"} junk)", 400, "json: unexpected text after the value at offset 14"},
      {"title=a", 400, "json: syntax error at offset 1: invalid value"},
      {R"({"title":")" + std::string(70000, 'x') + R"("})", 413, "serve: body over 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because one body is over 70000 bytes long.
    SCOPED_TRACE(c.body.substr(0, 60));
    const serve::ClientResponse res = Do("POST", "/notes", c.body);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"), c.err);
  }
  EXPECT_EQ(Do("GET", "/notes").Body, R"({"notes":[],"total":0})");  // nothing stored
}

// Notes 1 to 5 are stored, with 1, 3 and 5 tagged `odd`. `total` counts the matches before paging:
// `tag=odd&offset=2` skips 1 and 3, lists 5 and still reports 3.
TEST_F(NotesTest, ListPagesAndFiltersByTag) {
  for (int i = 1; i <= 5; ++i) post("n" + std::to_string(i), i % 2 ? R"(["odd"])" : "[]");
  EXPECT_THAT(Do("GET", "/notes?limit=2&offset=1").Body,
              testing::MatchesRegex(R"(\{"notes":\[\{"id":2,.*\},\{"id":3,.*\}\],"total":5\})"));
  EXPECT_THAT(Do("GET", "/notes?tag=odd&offset=2").Body,
              testing::MatchesRegex(R"(\{"notes":\[\{"id":5,.*\}\],"total":3\})"));
  // An offset past the end is no error: the list is empty and the total stays.
  EXPECT_EQ(Do("GET", "/notes?offset=9").Body, R"({"notes":[],"total":5})");

  const struct {
    std::string query, err;
  } bad[] = {
      {"limit=0",
       R"(serve: query parameter "limit" must be a whole number from 1 to 100, not "0")"},
      {"limit=101",
       R"(serve: query parameter "limit" must be a whole number from 1 to 100, not "101")"},
      {"offset=-1",
       R"(serve: query parameter "offset" must be a whole number from 0 to 9223372036854775807, not "-1")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    const serve::ClientResponse res = Do("GET", "/notes?" + c.query);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"), c.err);
  }
}

TEST_F(NotesTest, GetAndDeleteByIdWithBadIdsAs400) {
  post("a");
  EXPECT_EQ(Do("GET", "/notes/9").Status, 404);
  EXPECT_EQ(Do("GET", "/notes/9").Header("Ostrevan-Plugin-Error-Code"), "notes: no note 9");
  EXPECT_EQ(Do("GET", "/notes/0").Status, 400);
  // Twenty digits, more than a signed 64-bit integer holds, so the id is refused as malformed
  // instead of being looked up and answered with 404.
  EXPECT_EQ(Do("GET", "/notes/99999999999999999999").Status, 400);
  EXPECT_EQ(
      Do("DELETE", "/notes/x").Header("Ostrevan-Plugin-Error-Code"),
      R"(serve: path variable "id" must be a whole number from 1 to 9223372036854775807, not "x")");
  // Drops the entry logged when `post` created the note, so the count below covers the deletion
  // alone. The repeated DELETE and the GET after it must add none.
  harness_.ClearLogs();
  EXPECT_EQ(Do("DELETE", "/notes/1").Status, 204);
  EXPECT_EQ(Do("DELETE", "/notes/1").Status, 404);
  EXPECT_EQ(Do("GET", "/notes/1").Status, 404);
  ASSERT_EQ(harness_.Logs().size(), 1u);
  EXPECT_EQ(harness_.Logs()[0].Message, "note 1 deleted");
}

TEST_F(NotesTest, ExportAnswersEveryNote) {
  const std::string body(1000, 'b');
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Do("POST", "/notes", R"({"title":"t","body":")" + body + R"("})").Status, 201);
  }
  const serve::ClientResponse res = Do("GET", "/notes/export");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // The bodies alone come to 300000 bytes, so the ids, titles and punctuation push a complete
  // answer past that.
  EXPECT_GT(res.Body.size(), 300u * 1000u);
  EXPECT_THAT(res.Body, HasSubstr(R"({"id":300,"title":"t")"));
  // The closing brackets show that the answer was not cut short.
  EXPECT_TRUE(res.Body.ends_with("]}"));
}

TEST_F(NotesTest, HealthVersionAndTheLoopsOwnLimit) {
  EXPECT_EQ(Do("GET", "/health").Body, R"({"status":"ok"})");
  EXPECT_THAT(Do("GET", "/version").Body, HasSubstr(R"("name":"notes-plugin")"));
  // Past the plugin's MaxBodyBytes the loop answers before any handler.
  EXPECT_EQ(Do("POST", "/notes", std::string(1024 * 1024 + 1, 'x')).Status, 413);
}

class SmallNotesTest : public NotesTest {
 protected:
  // Room for two notes, so a test can fill the store with two calls to `post`.
  SmallNotesTest() : NotesTest(R"({"maxNotes":2})") {}
};

TEST_F(SmallNotesTest, AFullStoreAnswers507AndWarns) {
  post("a");
  post("b");
  const serve::ClientResponse res = Do("POST", "/notes", R"({"title":"c"})");
  EXPECT_EQ(res.Status, 507);
  EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"), "notes: no room for another note");
  // The refusal is logged after the two creations, hence the last entry.
  EXPECT_EQ(harness_.Logs().back().Level, "WARN");
  EXPECT_EQ(harness_.Logs().back().Message, "notes: full at 2 notes");
}

TEST(NotesConfiguration, RefusesAMaximumOutOfRange) {
  // Zero is just below the range, and `"10"` is a string although its digits would fit.
  for (const std::string config : {R"({"maxNotes":0})", R"({"maxNotes":"10"})"}) {
    SCOPED_TRACE(config);
    notes::Notes n;
    // A refused configuration still leaves a usable harness object, which holds the reason in
    // `StartError()`. `n` is declared first so that it outlives `h`.
    serve::Harness h(n.Setup(), config);
    EXPECT_THAT(
        h.StartError().message(),
        testing::StartsWith(R"(json: member "maxNotes": expected an integer from 1 to 1000000)"));
  }
}

}  // namespace
