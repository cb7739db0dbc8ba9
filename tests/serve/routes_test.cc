// How the serving loop picks a route by path and method, through the
// in-memory harness.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/responses.h"

namespace {

using protocol::Request;

// A route whose handler answers "<name> <method> <version> <params>".
struct NamedRoute {
  NamedRoute(std::string name, std::string path)
      : route{std::move(path), [name](Request& req) {
                std::string params;
                for (const auto& [k, v] : *req.PathParams) params += k + "=" + v + ";";
                return serve::TextResponse(
                    protocol::Ok, name + " " + req.Method + " " + req.Version + " " + params);
              }} {}
  protocol::Route route;
};

TEST(Routes, MethodsPickTheRouteAndOthersGet405WithAllow) {
  NamedRoute get("get", "GET /kv/{key}");
  NamedRoute put("put", "PUT,POST /kv/{key}");
  NamedRoute any("any", "/echo/{id}");
  NamedRoute del("del", "DELETE /kv/{key:x.*}");  // shares the path for keys from x on
  serve::Harness h({&get.route, &put.route, &any.route, &del.route});
  const struct {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/kv/a", 200, "get GET HTTP/1.1 key=a;", ""},
      {"PUT", "/kv/a?x=1", 200, "put PUT HTTP/1.1 key=a;", ""},
      {"POST", "/kv/a", 200, "put POST HTTP/1.1 key=a;", ""},
      {"DELETE", "/kv/xy", 200, "del DELETE HTTP/1.1 key=xy;", ""},
      {"PATCH", "/echo/7", 200, "any PATCH HTTP/1.1 id=7;", ""},
      {"BREW", "/echo/7", 200, "any BREW HTTP/1.1 id=7;", ""},
      // The path is known, the method is not: Allow holds what the path takes.
      {"DELETE", "/kv/a", 405, "serve: method DELETE not allowed for path /kv/a",
       "GET, HEAD, OPTIONS, POST, PUT"},
      {"PATCH", "/kv/xy", 405, "serve: method PATCH not allowed for path /kv/xy",
       "DELETE, GET, HEAD, OPTIONS, POST, PUT"},
      {"get", "/kv/a", 405, "serve: method get not allowed for path /kv/a",
       "GET, HEAD, OPTIONS, POST, PUT"},  // methods are case-sensitive
      {"GET", "/nothing", 404, "serve: no route for path /nothing", ""},
      {"DELETE", "/nothing", 404, "serve: no route for path /nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto [res, err] = h.Do(c.method, c.target);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.body);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(res.Header("Ostrevan-Plugin-Error-Code"), c.body);
    }
  }
}

TEST(Routes, OptionsOnAKnownPathAnswers204WithAllowUnlessARouteTakesIt) {
  NamedRoute get("get", "GET /a");
  NamedRoute own("own", "OPTIONS /b");
  NamedRoute any("any", "/c");
  serve::Harness h({&get.route, &own.route, &any.route});
  auto [a, errA] = h.Do("OPTIONS", "/a");
  ASSERT_FALSE(errA);
  EXPECT_EQ(a.Status, 204);
  EXPECT_EQ(a.Header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(a.Body, "");
  EXPECT_EQ(a.Header("Content-Length"), "");  // 204 carries no length
  EXPECT_EQ(h.Do("OPTIONS", "/b").value.Body, "own OPTIONS HTTP/1.1 ");
  EXPECT_EQ(h.Do("OPTIONS", "/c").value.Body, "any OPTIONS HTTP/1.1 ");
  EXPECT_EQ(h.Do("OPTIONS", "/d").value.Status, 404);
}

TEST(Routes, FirstRouteThatTakesTheMethodWinsInRegistrationOrder) {
  NamedRoute firstGet("first", "GET /x/{id}");
  NamedRoute secondGet("second", "GET /x/{id}");
  NamedRoute anyLater("any", "/x/{id}");
  serve::Harness h({&firstGet.route, &secondGet.route, &anyLater.route});
  EXPECT_EQ(h.Do("GET", "/x/1").value.Body, "first GET HTTP/1.1 id=1;");
  // No earlier route takes DELETE, so the route without a list answers it.
  EXPECT_EQ(h.Do("DELETE", "/x/1").value.Body, "any DELETE HTTP/1.1 id=1;");
}

TEST(Routes, HeadIsAnsweredByTheGetRouteWithItsHeadersAndNoBody) {
  protocol::Route get{"GET /doc/{id}", [](Request& req) {
                        auto res = serve::TextResponse(protocol::Ok, "document " + req.Method);
                        res.value->Headers.SetKeyValue("X-Kind", "doc");
                        return res;
                      }};
  serve::Harness h({&get});
  const serve::Exchange ex =
      h.Send("GET /doc/1 HTTP/1.1\r\n\r\nHEAD /doc/1 HTTP/1.1\r\n\r\nGET /doc/2 HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(ex.WireError) << ex.Wire;
  ASSERT_EQ(ex.Responses.size(), 3u);
  const serve::ClientResponse &got = ex.Responses[0], &head = ex.Responses[1];
  // The handler saw GET, so the head is a GET's to the byte, length included.
  EXPECT_EQ(got.Body, "document GET");
  EXPECT_EQ(head.Body, "");
  for (const char* key : {"Content-Length", "Content-Type", "X-Kind"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(head.Header(key), got.Header(key));
  }
  EXPECT_EQ(head.Header("Content-Length"), "12");
  // Nothing of the body went out: the next response is read right.
  EXPECT_EQ(ex.Responses[2].Body, "document GET");
}

// The loop carries the map of path variables from request to request;
// each handler still sees exactly its own route's variables, a HEAD that a
// GET route answers included, though a later route matched its path too.
TEST(Routes, EachRequestSeesItsOwnRoutesVariables) {
  NamedRoute get("get", "GET /p/{id}");
  NamedRoute put("put", "PUT /p/{longer}");
  NamedRoute pair("pair", "/q/{b}/{a}");
  NamedRoute plain("plain", "/r");
  serve::Harness h({&get.route, &put.route, &pair.route, &plain.route});
  std::string wire;
  for (const char* line : {"GET /p/1", "PUT /p/2", "HEAD /p/3", "GET /q/x/y", "GET /q/u/v",
                           "GET /r", "GET /p/4", "GET /nope", "GET /p/5"}) {
    wire += std::string(line) + " HTTP/1.1\r\n\r\n";
  }
  const serve::Exchange ex = h.Send(wire);
  ASSERT_FALSE(ex.WireError) << ex.Wire;
  ASSERT_EQ(ex.Responses.size(), 9u);
  const char* bodies[] = {"get GET HTTP/1.1 id=1;",
                          "put PUT HTTP/1.1 longer=2;",
                          "",
                          "pair GET HTTP/1.1 a=y;b=x;",
                          "pair GET HTTP/1.1 a=v;b=u;",
                          "plain GET HTTP/1.1 ",
                          "get GET HTTP/1.1 id=4;",
                          nullptr,
                          "get GET HTTP/1.1 id=5;"};
  for (std::size_t i = 0; i < ex.Responses.size(); ++i) {
    SCOPED_TRACE(i);
    if (bodies[i] != nullptr) {
      EXPECT_EQ(ex.Responses[i].Body, bodies[i]);
    }
  }
  // The HEAD's length is that of "get GET HTTP/1.1 id=3;", not of the PUT
  // route's variable.
  EXPECT_EQ(ex.Responses[2].Header("Content-Length"), "22");
  EXPECT_EQ(ex.Responses[7].Status, 404);
}

TEST(Routes, HeadGoesToAnExplicitHeadRouteFirst) {
  NamedRoute get("get", "GET /h");
  NamedRoute head("head", "HEAD /h");
  serve::Harness h({&get.route, &head.route});
  auto [res, err] = h.Do("HEAD", "/h");
  ASSERT_FALSE(err);
  EXPECT_EQ(res.Header("Content-Length"), "19");  // "head HEAD HTTP/1.1 "
  // Errors to HEAD lose their body too.
  auto [missing, errM] = h.Do("HEAD", "/nothing");
  ASSERT_FALSE(errM);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "");
  EXPECT_EQ(missing.Header("Content-Length"), "33");  // "serve: no route for path /nothing"
}

TEST(Routes, BuiltinsAnswerGetAndHeadAfterAllRoutes) {
  NamedRoute putHealth("put", "PUT /health");
  serve::ServeOptions options;
  options.HealthRoute = true;
  options.VersionReport = [] { return std::string(R"({"v":1})"); };
  serve::Harness h({&putHealth.route}, options);
  EXPECT_EQ(h.Do("PUT", "/health").value.Body, "put PUT HTTP/1.1 ");
  EXPECT_EQ(h.Do("GET", "/health").value.Body, R"({"status":"ok"})");
  EXPECT_EQ(h.Do("HEAD", "/version").value.Header("Content-Length"), "7");
  auto [post, err] = h.Do("POST", "/version");
  ASSERT_FALSE(err);
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD, OPTIONS");
}

TEST(Routes, BadRoutesFailServeBeforeAnyRequestIsRead) {
  const struct {
    std::string path, err;
  } cases[] = {
      {"/typo/{id", R"(serve: invalid route template "/typo/{id")"},
      {"GET /typo/{id", R"(serve: invalid route template "GET /typo/{id")"},
      {"GET typo", R"(serve: invalid route template "GET typo")"},
      {"typo", R"(serve: invalid route template "typo")"},
      {"", R"(serve: invalid route template "")"},
      {"get /x", R"(serve: invalid method "get" in route "get /x")"},
      {"GET,,PUT /x", R"(serve: invalid method "" in route "GET,,PUT /x")"},
      {"GET, PUT /x", R"(serve: invalid method "" in route "GET, PUT /x")"},
      {"G(T /x", R"(serve: invalid method "G(T" in route "G(T /x")"},
  };
  NamedRoute good("good", "GET /ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NamedRoute bad("bad", c.path);
    serve::Harness h({&good.route, &bad.route});
    const serve::Exchange ex = h.Send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ex.ServeError.message(), c.err);
    EXPECT_EQ(ex.Wire, "");  // not even the good route answered
  }
  // A method may hold digits, "-" and "_"; null routes are skipped.
  NamedRoute search("search", "M-SEARCH,X_1 /x");
  serve::Harness h({nullptr, &search.route});
  EXPECT_EQ(h.Do("M-SEARCH", "/x").value.Body, "search M-SEARCH HTTP/1.1 ");
}

}  // namespace
