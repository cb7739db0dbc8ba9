// Request reading: serverHTTP::ReceiveRequest (reading the message, building
// the Request, reading its body) against llhttp parsing the same bytes in
// the same run, plus the cost of route matching.
//
// Compare items_per_second of BM_ReceiveRequest with BM_LlhttpBare (no-op
// callbacks: the parser's own floor), BM_LlhttpCollect (callbacks that copy
// target, headers and body out, as a real consumer must) and
// BM_LlhttpToRequest (llhttp filling the same protocol::Request that
// ReceiveRequest returns: what a server built on llhttp would cost).

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <llhttp.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/http/router.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace {

std::string makeCorpus() {
  const std::string common =
      "Host: plugin.local\r\n"
      "User-Agent: agent/2.4.1 (linux; x86_64)\r\n"
      "Accept: application/json, text/plain;q=0.9\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "X-Request-Id: 6f1c2a9e-93b4-4c57-a1f0-2b8e5d7c4a31\r\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwbHVnaW4ifQ.c2lnbmF0dXJl\r\n";
  const std::string json(300, 'j');
  std::string chunked;
  for (int i = 0; i < 3; ++i) chunked += "64\r\n" + std::string(100, 'c') + "\r\n";
  std::string corpus;
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::to_string(1000 + i);
    corpus += "GET /v1/items/" + id + "?full=1&fields=a,b HTTP/1.1\r\n" + common + "\r\n";
    corpus += "POST /v1/items/" + id + "/events HTTP/1.1\r\n" + common +
              "Content-Type: application/json\r\nContent-Length: 300\r\n\r\n" + json;
    corpus += "PUT /v1/blobs/" + id + " HTTP/1.1\r\n" + common +
              "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n";
  }
  return corpus;
}

const std::string& corpus() {
  static const std::string c = makeCorpus();
  return c;
}
constexpr int kRequestsInCorpus = 300;

void BM_ReceiveRequest(benchmark::State& state) {
  protocol::Route routes[] = {{"/v1/items/{id}", nullptr},
                              {"/v1/items/{id}/events", nullptr},
                              {"/v1/blobs/{id:[0-9]+}", nullptr}};
  char sink[4096];
  for (auto _ : state) {
    http::serverHTTP server(std::make_shared<base::StringInputStream>(corpus()),
                            std::make_shared<base::StringOutputStream>());
    if (state.range(0) != 0) server.RegisterRoutes({&routes[0], &routes[1], &routes[2]});
    for (;;) {
      auto [req, err] = server.ReceiveRequest();
      if (err) break;
      while (!req->Body->Read(sink).err) {
      }
      benchmark::DoNotOptimize(req);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequestsInCorpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_ReceiveRequest)->Arg(0)->Arg(1)->ArgName("routes");

struct Collected {
  std::string url, field, value;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int messages = 0;
};

Collected& collected(llhttp_t* p) { return *static_cast<Collected*>(p->data); }

void runLlhttp(benchmark::State& state, const llhttp_settings_t& settings) {
  Collected c;
  for (auto _ : state) {
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    parser.data = &c;
    c.messages = 0;
    const llhttp_errno_t err = llhttp_execute(&parser, corpus().data(), corpus().size());
    if (err != HPE_OK || c.messages != kRequestsInCorpus) {
      state.SkipWithError("llhttp refused the corpus");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * kRequestsInCorpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

void BM_LlhttpBare(benchmark::State& state) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_complete = [](llhttp_t* p) {
    ++collected(p).messages;
    return 0;
  };
  runLlhttp(state, settings);
}
BENCHMARK(BM_LlhttpBare);

void BM_LlhttpCollect(benchmark::State& state) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* p) {
    Collected& c = collected(p);
    c.url.clear();
    c.headers.clear();
    c.body.clear();
    return 0;
  };
  settings.on_url = [](llhttp_t* p, const char* at, size_t n) {
    collected(p).url.append(at, n);
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, size_t n) {
    collected(p).field.append(at, n);
    return 0;
  };
  settings.on_header_value = [](llhttp_t* p, const char* at, size_t n) {
    collected(p).value.append(at, n);
    return 0;
  };
  settings.on_header_value_complete = [](llhttp_t* p) {
    Collected& c = collected(p);
    c.headers.emplace_back(std::move(c.field), std::move(c.value));
    c.field.clear();
    c.value.clear();
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, size_t n) {
    collected(p).body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    ++collected(p).messages;
    return 0;
  };
  runLlhttp(state, settings);
}
BENCHMARK(BM_LlhttpCollect);

struct ToRequest {
  std::shared_ptr<protocol::Request> req;
  std::string field, value, body;
  bool inValue = false;
  int messages = 0;
};

ToRequest& toRequest(llhttp_t* p) { return *static_cast<ToRequest*>(p->data); }

void fileHeader(ToRequest& t) {
  bool upper = true;
  for (char& c : t.field) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  if (t.field != "Host") t.req->Headers[t.field].push_back(t.value);
  t.field.clear();
  t.value.clear();
}

void BM_LlhttpToRequest(benchmark::State& state) {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* p) {
    toRequest(p).req = protocol::NewRequest();
    toRequest(p).body.clear();
    return 0;
  };
  settings.on_url = [](llhttp_t* p, const char* at, size_t n) {
    toRequest(p).req->Path.append(at, n);
    return 0;
  };
  settings.on_header_field = [](llhttp_t* p, const char* at, size_t n) {
    toRequest(p).field.append(at, n);
    return 0;
  };
  settings.on_header_value = [](llhttp_t* p, const char* at, size_t n) {
    toRequest(p).value.append(at, n);
    return 0;
  };
  settings.on_header_value_complete = [](llhttp_t* p) {
    fileHeader(toRequest(p));
    return 0;
  };
  settings.on_body = [](llhttp_t* p, const char* at, size_t n) {
    toRequest(p).body.append(at, n);
    return 0;
  };
  settings.on_message_complete = [](llhttp_t* p) {
    ToRequest& t = toRequest(p);
    t.req->Body = std::make_shared<base::StringInputStream>(t.body);
    benchmark::DoNotOptimize(t.req);
    ++t.messages;
    return 0;
  };
  ToRequest t;
  for (auto _ : state) {
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    parser.data = &t;
    t.messages = 0;
    if (llhttp_execute(&parser, corpus().data(), corpus().size()) != HPE_OK ||
        t.messages != kRequestsInCorpus) {
      state.SkipWithError("llhttp refused the corpus");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequestsInCorpus);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_LlhttpToRequest);

// First-match search over a typical table; the matching route is the
// state.range(0)-th of ten.
void BM_RouteMatch(benchmark::State& state) {
  http::Router router;
  const char* templates[] = {"/health",
                             "/v1/config",
                             "/v1/items",
                             "/v1/items/{id}",
                             "/v1/items/{id}/events",
                             "/v1/blobs/{id:[0-9]+}",
                             "/v1/users/{user}/items/{item}",
                             "/v2/items/{id}",
                             "/v2/search/{q:.*}",
                             "/{any:.*}"};
  for (const char* t : templates) router.Add(t);
  const char* paths[] = {"/health", "/v1/items/1042", "/v1/users/u-17/items/99",
                         "/v2/search/a/b%20c", "/nothing/here"};
  const char* path = paths[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(router.Find(path));
  state.SetLabel(path);
}
BENCHMARK(BM_RouteMatch)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
