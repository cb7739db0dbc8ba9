#include "vesh/serve/internal/response_pool.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"

namespace {

using serve::internal::RecycleResponse;
using serve::internal::TakeResponse;
using serve::internal::TakeTextResponse;

std::string bodyOf(protocol::Response& res) {
  if (!res.Body) return "<none>";
  auto [bytes, err] = base::ReadAll(*res.Body);
  EXPECT_FALSE(err);
  return bytes;
}

// A response that has been through a handler and the writer: every member
// set, the type among other headers, the body read.
std::shared_ptr<protocol::Response> usedResponse(std::vector<std::string> types) {
  auto res = TakeResponse("old body, long enough to lie on the heap");
  res->Status = 418;
  res->TransactionID = "an old transaction identifier on the heap";
  res->Headers.SetKeyValue("A-First", "1");
  if (!types.empty()) res->Headers.SetKeyValues("Content-Type", std::move(types));
  res->Headers.SetKeyValue("X-Echo-Id", "a value long enough to lie on the heap");
  res->Stream = protocol::StreamedBody{};
  bodyOf(*res);
  return res;
}

// Whatever the last response on the thread held, a text response holds its
// status-less record, its body and exactly one "Content-Type".
TEST(TakeTextResponse, IsANewResponseWithItsTypeWhateverWasRecycled) {
  const struct Case {
    const char* name;
    bool recycle;
    std::vector<std::string> oldTypes;  // of the recycled response
  } cases[] = {
      {"nothing recycled", false, {}},
      {"recycled without a type", true, {}},
      {"recycled with the same type", true, {"application/octet-stream"}},
      {"recycled with a longer type", true, {"application/vnd.a-very-long-type-name+json"}},
      {"recycled with several types", true, {"text/plain", "text/html", "image/png"}},
      {"recycled with an empty type list", true, {"placeholder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.recycle) {
      auto old = usedResponse(c.oldTypes);
      if (std::string_view(c.name).find("empty type list") != std::string_view::npos) {
        old->Headers.FindValues("Content-Type")->clear();
      }
      RecycleResponse(std::move(old));
    } else {
      TakeResponse();  // empties the thread's spare
    }
    auto res = TakeTextResponse("new body", "application/octet-stream");
    protocol::Headers want;
    want.SetKeyValue("Content-Type", "application/octet-stream");
    EXPECT_EQ(res->Headers, want);
    EXPECT_EQ(res->Status, 0);
    EXPECT_EQ(res->TransactionID, "");
    EXPECT_FALSE(res->Stream.has_value());
    EXPECT_EQ(bodyOf(*res), "new body");
  }
}

// A recycled record is reused only when nobody else holds it.
TEST(TakeTextResponse, NeverRefillsAResponseSomeoneStillHolds) {
  TakeResponse();
  auto kept = usedResponse({"text/plain"});
  std::shared_ptr<protocol::Response> other = kept;
  RecycleResponse(std::move(kept));
  auto res = TakeTextResponse("new", "text/csv");
  EXPECT_NE(res.get(), other.get());
  EXPECT_EQ(other->Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(other->Status, 418);
  EXPECT_EQ(bodyOf(*res), "new");
}

// The body stream goes back to the pool only when the response alone held
// it; one held elsewhere keeps its bytes.
TEST(RecycleResponse, LeavesABodyHeldElsewhereAlone) {
  TakeResponse();
  auto res = TakeResponse("shared body");
  std::shared_ptr<base::InputStream> body = res->Body;
  RecycleResponse(std::move(res));
  auto next = TakeTextResponse("next body", "text/plain");
  EXPECT_NE(next->Body.get(), body.get());
  EXPECT_EQ(bodyOf(*next), "next body");
  auto [bytes, err] = base::ReadAll(*body);
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, "shared body");
}

// A body of another stream type is not taken for a string stream.
TEST(RecycleResponse, KeepsOnlyStringBodies) {
  class OtherStream : public base::InputStream {
   public:
    base::Result<std::size_t> Read(std::span<char>) override { return {0, base::EndOfInput()}; }
  };
  TakeResponse();
  auto res = TakeResponse();
  res->Body = std::make_shared<OtherStream>();
  RecycleResponse(std::move(res));
  auto next = TakeTextResponse("text", "text/plain");
  EXPECT_NE(dynamic_cast<base::StringInputStream*>(next->Body.get()), nullptr);
  EXPECT_EQ(bodyOf(*next), "text");
}

}  // namespace
