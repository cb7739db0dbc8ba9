#include "vesh/serve/internal/response_pool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vesh/base/stream.h"

namespace serve::internal {
namespace {

struct Spare {
  std::shared_ptr<protocol::Response> response;
  std::shared_ptr<base::StringInputStream> body;
};

// Per thread: a handler may build its answer on a thread of its own.
Spare& spare() {
  thread_local Spare s;
  return s;
}

// Response's members in their order: one added to Response and not reset
// by TakeResponse below changes Response's size, and this check stops the
// build.
struct ResponseMembers {
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;
  protocol::ResponseStatus Status;
  std::string TransactionID;
  std::optional<protocol::StreamedBody> Stream;
};
static_assert(sizeof(ResponseMembers) == sizeof(protocol::Response),
              "TakeResponse must reset every member");

// The members but the headers back as in a new response, member by member
// rather than by assigning a new record; the storage of the identifier
// stays.
void resetAllButHeaders(protocol::Response& res) {
  res.Body.reset();
  res.Status = 0;
  res.TransactionID.clear();
  res.Stream.reset();
}

// `body` as a body stream, the recycled one when there is one.
std::shared_ptr<base::StringInputStream> bodyStream(std::string body) {
  std::shared_ptr<base::StringInputStream> stream = std::move(spare().body);
  if (!stream) return std::make_shared<base::StringInputStream>(std::move(body));
  *stream = base::StringInputStream(std::move(body));
  return stream;
}

constexpr std::string_view kContentTypeKey = "Content-Type";

}  // namespace

std::shared_ptr<protocol::Response> TakeResponse() {
  std::shared_ptr<protocol::Response> res = std::move(spare().response);
  if (!res) return std::make_shared<protocol::Response>();
  // The storage of the header entries stays.
  res->Headers.Clear();
  resetAllButHeaders(*res);
  return res;
}

std::shared_ptr<protocol::Response> TakeResponse(std::string body) {
  std::shared_ptr<protocol::Response> res = TakeResponse();
  res->Body = bodyStream(std::move(body));
  return res;
}

std::shared_ptr<protocol::Response> TakeTextResponse(std::string body,
                                                     std::string_view contentType) {
  std::shared_ptr<protocol::Response> res = std::move(spare().response);
  if (!res) {
    res = std::make_shared<protocol::Response>();
  } else {
    resetAllButHeaders(*res);
  }
  // The last answer on this thread was most likely one of these too: its
  // type entry stays and takes the new type in place, where clearing it and
  // adding it again would move the value's storage out and back.
  protocol::Headers& headers = res->Headers;
  erase_if(headers, [](const protocol::Headers::value_type& entry) {
    return entry.first != kContentTypeKey;
  });
  if (!headers.empty()) {
    // The type's entry is all that is left, so no lookup: its list may be
    // changed in place, as only the keys hold the entries' order.
    auto& values = const_cast<std::vector<std::string>&>(headers.begin()->second);
    values.resize(1);
    values.front().assign(contentType);
  } else {
    headers.AddValue(kContentTypeKey, contentType);
  }
  res->Body = bodyStream(std::move(body));
  return res;
}

void RecycleResponse(std::shared_ptr<protocol::Response> res) {
  if (!res || res.use_count() != 1) return;
  // Pairs with the release of the last other owner, which may have been on
  // another thread: its writes to the records come before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  Spare& s = spare();
  // The stream's exact type: the class is final, and a dynamic cast cost a
  // search of the type's bases on every answer.
  if (res->Body.use_count() == 1 && typeid(*res->Body) == typeid(base::StringInputStream)) {
    auto body = std::static_pointer_cast<base::StringInputStream>(std::move(res->Body));
    *body = base::StringInputStream("");  // the old bytes go now, not at the next use
    s.body = std::move(body);
  }
  res->Body.reset();
  s.response = std::move(res);
}

}  // namespace serve::internal
