#include "vesh/protocol/protocol.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/error.h"
#include "vesh/base/stream.h"

namespace protocol {
namespace {

std::string bodyOf(const Response& res) {
  if (!res.Body) return "<absent>";
  auto [text, err] = base::ReadAll(*res.Body);
  EXPECT_FALSE(err) << err.message();
  return text;
}

std::shared_ptr<base::InputStream> body(std::string text) {
  return std::make_shared<base::StringInputStream>(std::move(text));
}

TEST(SetError, RewritesResponseIntoErrorForm) {
  const base::Error plain("disk full");
  const base::Error detailed = base::Error::WithDetail("bad input", "bad input\n  at parse:12");
  const struct {
    const char* name;
    std::shared_ptr<base::InputStream> body;
    base::Error err;
    std::string wantBody;
    std::string wantCode;
  } cases[] = {
      {"no body", nullptr, plain, "disk full", "disk full"},
      {"empty body", body(""), plain, "disk full\nContent (Base64 Encoded):\n", "disk full"},
      {"body", body("Hello"), plain, "disk full\nContent (Base64 Encoded):\nSGVsbG8=", "disk full"},
      {"detailed form in body, message in header", nullptr, detailed, "bad input\n  at parse:12",
       "bad input"},
      // The bytes read before the failure are kept; the failure is not reported.
      {"body fails after some bytes",
       std::make_shared<testsupport::ScriptedSource>(
           std::vector<testsupport::ScriptedSource::Step>{{"abc", base::Error("io")}}),
       plain, "disk full\nContent (Base64 Encoded):\nYWJj", "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res;
    res.Body = c.body;
    res.Headers.SetKeyValue("Content-Type", "application/json");
    res.Headers.SetKeyValue("X-Other", "kept");
    res.SetError(StatusCodeInternalError, c.err);
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(bodyOf(res), c.wantBody);
    EXPECT_EQ(res.Headers.GetKeyValues("Ostrevan-Plugin-Error-Code"),
              std::vector<std::string>{c.wantCode});
    EXPECT_EQ(res.Headers.GetKeyValues("Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(res.Headers.GetKeyValue("X-Other"), "kept");
    EXPECT_EQ(res.Headers.size(), 3u);
  }
}

TEST(SetError, SecondCallEncodesWholeFirstErrorBody) {
  Response res;
  res.Body = body("x");
  res.SetError(StatusCodeInternalError, base::Error("first"));
  res.SetError(StatusCodeBadRequest, base::Error("second"));
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Headers.GetKeyValue("Ostrevan-Plugin-Error-Code"), "second");
  // base64 of "first\nContent (Base64 Encoded):\neA==".
  EXPECT_EQ(bodyOf(res),
            "second\nContent (Base64 Encoded):\n"
            "Zmlyc3QKQ29udGVudCAoQmFzZTY0IEVuY29kZWQpOgplQT09");
}

TEST(SetError, WithoutErrorSetsOnlyCodeHeaderToItsName) {
  Response res;
  res.Status = Ok;
  res.Body = body("payload");
  res.Headers.SetKeyValue("Content-Type", "application/json");
  res.SetError(StatusCodeBadRequest, base::Error());
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Headers.GetKeyValues("Ostrevan-Plugin-Error-Code"),
            std::vector<std::string>{"Ostrevan-Plugin-Error-Code"});
  EXPECT_EQ(res.Headers.GetKeyValue("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(res), "payload");
}

TEST(SetError, PresentErrorWithEmptyMessageStillCountsAsError) {
  Response res;
  res.SetError(StatusCodeInternalError, base::Error(""));
  EXPECT_EQ(res.Headers.GetKeyValues("Ostrevan-Plugin-Error-Code"), std::vector<std::string>{""});
  EXPECT_EQ(res.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(bodyOf(res), "");
}

TEST(Headers, SettersReplaceAndGettersHandleMissingKeys) {
  Headers h;
  h.SetKeyValues("Accept", {"a", "b"});
  EXPECT_EQ(h.GetKeyValue("Accept"), "a");
  EXPECT_EQ(h.GetKeyValues("Accept"), (std::vector<std::string>{"a", "b"}));
  h.SetKeyValue("Accept", "c");  // replaces the whole list
  EXPECT_EQ(h.GetKeyValues("Accept"), std::vector<std::string>{"c"});

  h.SetKeyValues("Empty", {});
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
  EXPECT_TRUE(h.GetKeyValues("Empty").empty());
  EXPECT_EQ(h.count("Empty"), 1u);
  EXPECT_EQ(h.GetKeyValue("Missing"), "");
  EXPECT_TRUE(h.GetKeyValues("Missing").empty());
  EXPECT_EQ(h.count("Missing"), 0u);  // getters do not create entries
}

TEST(Headers, KeysDifferingInCaseAreSeparate) {
  Headers h;
  h.SetKeyValue("Content-Type", "a");
  h.SetKeyValue("content-type", "b");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.GetKeyValue("Content-Type"), "a");
  EXPECT_EQ(h.GetKeyValue("content-type"), "b");
  EXPECT_EQ(h.GetKeyValue("CONTENT-TYPE"), "");
}

// The flat map against std::map under one run of mixed operations, with
// enough keys to pass from the scan to the binary search and back.
TEST(Headers, BehavesLikeASortedMap) {
  Headers h;
  std::map<std::string, std::vector<std::string>> want;
  const auto check = [&](int step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(h.size(), want.size());
    auto it = want.begin();
    for (const auto& [key, values] : h) {
      ASSERT_EQ(key, it->first);
      ASSERT_EQ(values, it->second);
      ++it;
    }
    for (const char* key : {"A", "K07", "K7", "k07", "Z", "", "K31"}) {
      EXPECT_EQ(h.contains(key), want.count(key) == 1) << key;
    }
  };
  unsigned seed = 7;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int step = 0; step < 400; ++step) {
    const std::string key = "K" + std::to_string(next() % 40);
    switch (next() % 8) {
      case 0:
        h.SetKeyValue(key, "v" + std::to_string(step));
        want[key] = {"v" + std::to_string(step)};
        break;
      case 1:
      case 2:
        h[key].push_back(std::to_string(step));
        want[key].push_back(std::to_string(step));
        break;
      case 3: EXPECT_EQ(h.erase(key), want.erase(key)); break;
      case 4: {
        const auto odd = [](const auto& entry) { return entry.first.size() % 2 == 1; };
        EXPECT_EQ(erase_if(h, odd), std::erase_if(want, odd));
        break;
      }
      case 5:
        if (step % 5 == 0) {
          h.Clear();
          want.clear();
        }
        break;
      default:
        EXPECT_EQ(h.GetKeyValues(key), want.count(key) ? want[key] : std::vector<std::string>{});
    }
    check(step);
  }
}

// A filler ends with what AddValue would have made, over recycled headers
// whose spare keys match some, none or all of the new ones, with repeats,
// past the count where it stops matching spare keys, and over headers that
// were not empty.
TEST(Headers, FillerFilesLikeAddValue) {
  Headers h;
  unsigned seed = 11;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const bool keep = round % 7 == 3;  // not emptied: the filler adds as AddValue does
    if (!keep) h.Clear();
    Headers want = h;
    const unsigned fields = round % 50 == 49 ? 60 : next() % 12;
    const unsigned keys = 4 + round % 40;
    {
      Headers::Filler filler(h);
      for (unsigned i = 0; i < fields; ++i) {
        const unsigned k = next() % keys;
        const std::string key = k == 0 ? "" : "K" + std::to_string(k);
        const std::string value = std::string(next() % 40, 'v') + std::to_string(i);
        filler.Add(key, value);
        want.AddValue(key, value);
      }
      if (round % 2 == 0) filler.Done();  // else at the filler's end
    }
    ASSERT_EQ(h, want);
    ASSERT_TRUE(std::is_sorted(h.begin(), h.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
  }
}

// A filler recalls where each field of the last fill went. Refills of the
// same keys in the same order, in another order, with one more or one less,
// with repeats, and after calls that move entries or give spare ones keys
// (so that two spare entries may share one) all end as AddValue would.
TEST(Headers, FillerRefillsLikeMessagesAsAddValueDoes) {
  Headers h;
  unsigned seed = 19;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  std::vector<std::string> keys = {"User-Agent", "Accept", "Content-Type", "X-Request-Id",
                                   "Content-Length"};
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    switch (next() % 10) {
      case 0: keys.push_back("K" + std::to_string(next() % 40)); break;
      case 1:
        if (!keys.empty()) keys.erase(keys.begin() + next() % keys.size());
        break;
      case 2:
        if (keys.size() > 1) std::swap(keys[next() % keys.size()], keys[next() % keys.size()]);
        break;
      case 3:
        if (!keys.empty()) keys.push_back(keys[next() % keys.size()]);  // a repeat
        break;
      default: break;  // the same fields again
    }
    if (keys.size() > 40) keys.resize(3);
    h.Clear();
    Headers want;
    {
      Headers::Filler filler(h);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string value = std::string(next() % 30, 'v') + std::to_string(i);
        filler.Add(keys[i], value);
        want.AddValue(keys[i], value);
      }
    }
    ASSERT_EQ(h, want);
    for (const std::string& key : keys) ASSERT_TRUE(h.contains(key)) << key;
    // What a handler may do to the headers before they come back.
    const std::string key = "K" + std::to_string(next() % 40);
    switch (next() % 8) {
      case 0: h[key].push_back("x"); break;
      case 1: h.erase(keys.empty() ? key : keys[next() % keys.size()]); break;
      case 2: h.SetKeyValue("Accept", "a"); break;
      case 3: erase_if(h, [](const auto& entry) { return entry.first.size() % 3 == 0; }); break;
      case 4: h = Headers(want); break;
      default: break;
    }
  }
}

// Lookups tell apart keys that differ only in one byte, at any place, in
// keys of every length up to past two words, by scan and by binary search.
TEST(Headers, FindTellsKeysApartByEveryByte) {
  for (std::size_t size = 0; size <= 20; ++size) {
    for (const std::size_t entries : {std::size_t{3}, std::size_t{20}}) {
      SCOPED_TRACE(size);
      SCOPED_TRACE(entries);
      const std::string base(size, 'k');
      Headers h;
      h.SetKeyValue(base, "base");
      for (std::size_t i = 0; i < entries; ++i) h.SetKeyValue("Other-" + std::to_string(i), "o");
      EXPECT_EQ(h.GetKeyValue(base), "base");
      for (std::size_t at = 0; at < size; ++at) {
        std::string other = base;
        other[at] = 'K';
        EXPECT_FALSE(h.contains(other)) << other;
        h.SetKeyValue(other, other);
        EXPECT_EQ(h.GetKeyValue(other), other);
        EXPECT_EQ(h.GetKeyValue(base), "base");
      }
      EXPECT_FALSE(h.contains(base + "k"));
      if (size > 0) {
        EXPECT_FALSE(h.contains(base.substr(1)));
      }
    }
  }
}

// One map recycled over many messages against a fresh map built by
// AddValue from a model: keys and value counts change from fill to fill,
// values are short and long, so that every reused entry holds stale values
// of another length and count. Nothing stale may show through a lookup, a
// list new under operator[], AddValue after Done, a removal, a copy, a
// copy into another recycled map, or a swap.
TEST(Headers, RecycledHeadersShowNothingStale) {
  Headers h;
  Headers other;  // recycled too, the target of copies
  unsigned seed = 23;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  const auto name = [](unsigned k) {
    std::string key = "K";
    key += std::to_string(k);
    return key;
  };
  const auto value = [&next](int round, unsigned i) {
    return std::string(next() % 3 == 0 ? 20 + next() % 40 : next() % 10, 'a' + i % 26) +
           std::to_string(round);
  };
  using Model = std::map<std::string, std::vector<std::string>>;
  const auto fresh = [](const Model& model) {
    Headers built;
    for (const auto& [key, values] : model) {
      for (const std::string& v : values) built.AddValue(key, v);
      if (values.empty()) built[key];
    }
    return built;
  };
  const auto matches = [](const Headers& got, const Model& model) {
    if (got.size() != model.size()) return false;
    auto it = model.begin();
    for (const auto& [key, values] : got) {
      if (key != it->first || values != it->second) return false;
      ++it;
    }
    return true;
  };
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    h.Clear();
    Model model;
    const unsigned fields = next() % (round % 25 == 24 ? 40 : 10);
    const unsigned keys = 2 + next() % 12;
    const bool byFiller = round % 3 != 0;
    std::optional<Headers::Filler> filler;
    if (byFiller) filler.emplace(h);
    for (unsigned i = 0; i < fields; ++i) {
      const std::string key = name(next() % keys);
      const std::string v = value(round, i);
      if (filler) {
        filler->Add(key, v);
      } else {
        h.AddValue(key, v);
      }
      model[key].push_back(v);
    }
    if (filler) {
      filler->Done();
      // Filed as AddValue files them, once done.
      for (unsigned i = 0, n = next() % 3; i < n; ++i) {
        const std::string key = name(next() % (keys + 3));
        const std::string v = value(round, i);
        filler->Add(key, v);
        model[key].push_back(v);
      }
      filler.reset();
    }
    ASSERT_TRUE(matches(h, model));
    // A key not there yet, perhaps one whose spare entry holds values.
    const std::string key = name(next() % 16);
    for (const std::string& k : {key, name(next() % 16)}) {
      const std::vector<std::string>* found = h.FindValues(k);
      ASSERT_EQ(found != nullptr, model.count(k) == 1) << k;
      if (found != nullptr) {
        ASSERT_EQ(*found, model[k]);
      }
    }
    switch (next() % 6) {
      case 0:
        if (!model.count(key)) {
          EXPECT_TRUE(h[key].empty()) << key;
        }
        model[key];
        h[key];
        break;
      case 1: {
        const std::string v = value(round, 99);
        h.AddValue(key, v);
        model[key].push_back(v);
        break;
      }
      case 2: EXPECT_EQ(h.erase(key), model.erase(key)); break;
      case 3: {
        const auto odd = [](const auto& entry) { return entry.first.size() % 2 == 1; };
        EXPECT_EQ(erase_if(h, odd), std::erase_if(model, odd));
        break;
      }
      case 4: h.SetKeyValues(key, model[key] = {"s1", value(round, 7)}); break;
      default: break;
    }
    ASSERT_TRUE(matches(h, model));
    const Headers want = fresh(model);
    EXPECT_EQ(h, want);
    const Headers copy = h;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_TRUE(matches(copy, model));
    other = h;
    EXPECT_TRUE(matches(other, model));
    if (round % 4 == 0) {
      swap(h, other);  // each now recycles the other's spare entries
      EXPECT_TRUE(matches(h, model));
    }
    // A reused entry that held several values holds the one added.
    other.Clear();
    other.AddValue("K0", "x");
    EXPECT_EQ(other.GetKeyValues("K0"), std::vector<std::string>{"x"});
  }
}

TEST(Headers, ClearKeepsStorageAndCopiesHoldOnlyTheEntries) {
  Headers h;
  for (const char* key : {"Accept", "Content-Type", "X-Long-Header-Name-Beyond-Inline"}) {
    h.SetKeyValues(key, {"1", "2", "3", "4"});
  }
  h.Clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.GetKeyValue("Accept"), "");
  EXPECT_EQ(h, Headers());                 // spare storage is no entry
  EXPECT_GE(h["X-Other"].capacity(), 4u);  // a recycled list
  EXPECT_TRUE(h["X-Other"].empty());

  h.SetKeyValue("B", "b");
  Headers copy = h;
  EXPECT_EQ(copy, h);
  Headers moved = std::move(copy);
  EXPECT_EQ(moved, h);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  copy = moved;
  EXPECT_EQ(copy.GetKeyValue("B"), "b");
}

TEST(NewRequest, StartsEmpty) {
  const auto req = NewRequest();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->Path, "");
  EXPECT_TRUE(req->Headers.empty());
  EXPECT_EQ(req->Headers.GetKeyValue("Any"), "");
  EXPECT_TRUE(req->Params.empty());
  EXPECT_EQ(req->Body, nullptr);
  EXPECT_EQ(req->Route, nullptr);
  EXPECT_FALSE(req->PathParams.has_value());
  EXPECT_EQ(req->TransactionID, "");
  EXPECT_NE(NewRequest(), req);  // a new record each time
}

// A recycled request must come back as a new one, whatever its last use
// set, and only when the caller held it alone.
TEST(NewRequest, ReusesASpareNobodyElseHoldsAsIfNew) {
  const Route route{"/r", nullptr};
  auto used = NewRequest();
  used->Path = "/a/path/longer-than-inline-strings";
  used->Headers.AddValue("X-Value", "a value longer than inline strings");
  used->Body = std::make_shared<base::StringInputStream>("body");
  used->Params["q"] = {"1"};
  used->Route = &route;
  used->PathParams.emplace();
  used->TransactionID = "id";
  used->Method = "POST";
  used->Version = "HTTP/1.0";
  used->Deadline = std::chrono::steady_clock::now();
  std::stop_source stop;
  used->Stop = stop.get_token();

  auto other = used;  // someone else still has it
  EXPECT_NE(NewRequest(used), other);
  EXPECT_EQ(other->Path, "/a/path/longer-than-inline-strings");
  other.reset();

  const Request* record = used.get();
  auto req = NewRequest(std::move(used));
  ASSERT_EQ(req.get(), record);
  EXPECT_EQ(req->Path, "");
  EXPECT_TRUE(req->Headers.empty());
  EXPECT_EQ(req->Body, nullptr);
  EXPECT_TRUE(req->Params.empty());
  EXPECT_EQ(req->Route, nullptr);
  EXPECT_FALSE(req->PathParams.has_value());
  EXPECT_EQ(req->TransactionID, "");
  EXPECT_EQ(req->Method, "");
  EXPECT_EQ(req->Version, "");
  EXPECT_FALSE(req->Deadline.has_value());
  EXPECT_FALSE(req->Stop.stop_possible());
  req->Headers.AddValue("X-Value", "another value, also long enough");
  EXPECT_EQ(req->Headers.GetKeyValues("X-Value"),
            std::vector<std::string>{"another value, also long enough"});
}

}  // namespace
}  // namespace protocol
