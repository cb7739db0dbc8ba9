#include "vesh/serve/path_vars.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"

namespace {

protocol::Request matched(std::string id) {
  protocol::Request req;
  req.PathParams.emplace();
  (*req.PathParams)["id"] = std::move(id);
  return req;
}

TEST(PathInt, ReadsWholeNumbersInTheirRange) {
  const struct {
    std::string text;
    std::int64_t want;
  } good[] = {{"1", 1}, {"1000", 1000}, {"0042", 42}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto [n, err] = serve::PathInt(matched(c.text), "id", 1, 1000);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, c.want);
  }
  EXPECT_EQ(serve::PathInt(matched("-9223372036854775808"), "id").value, INT64_MIN);
  EXPECT_EQ(serve::PathInt(matched("9223372036854775807"), "id").value, INT64_MAX);

  for (const std::string bad :
       {"0", "1001", "-1", "", "abc", "1.0", "+5", "5 ", "0x10", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    auto [n, err] = serve::PathInt(matched(bad), "id", 1, 1000);
    EXPECT_EQ(
        err.message(),
        "serve: path variable \"id\" must be a whole number from 1 to 1000, not \"" + bad + "\"");
    EXPECT_EQ(err.kind(), base::ErrorKind::kMalformed);
  }
  EXPECT_EQ(serve::PathInt(matched("9223372036854775808"), "id").err.message(),
            "serve: path variable \"id\" must be a whole number, not \"9223372036854775808\"");
}

TEST(PathVar, AMissingVariableIsThePluginsFault) {
  EXPECT_EQ(serve::PathVar(matched("7"), "id").value, "7");
  for (const protocol::Request& req : {matched("7"), protocol::Request{}}) {
    const base::Error err = serve::PathInt(req, "key").err;
    EXPECT_EQ(err.message(), "serve: no path variable \"key\"");
    EXPECT_EQ(serve::StatusFor(err), 500);
  }
}

TEST(PathInt, AnsweredAs400InTheErrorForm) {
  protocol::Route get{"GET /notes/{id}", [](protocol::Request& req) -> serve::HandlerResult {
                        auto [id, err] = serve::PathInt(req, "id", 1, 99);
                        if (err) return serve::ErrorResponse(err);
                        return serve::TextResponse(protocol::Ok, std::to_string(id));
                      }};
  serve::Harness h({&get});
  EXPECT_EQ(h.Do("GET", "/notes/42").value.Body, "42");
  const serve::ClientResponse res = h.Do("GET", "/notes/420").value;
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"),
            "serve: path variable \"id\" must be a whole number from 1 to 99, not \"420\"");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain");
}

}  // namespace
