#include "vesh/serve/internal/response_pool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

}  // namespace

std::shared_ptr<protocol::Response> TakeResponse() {
  std::shared_ptr<protocol::Response> res = std::move(spare().response);
  if (!res) return std::make_shared<protocol::Response>();
  // Each member back as in a new response, member by member rather than by
  // assigning a new record; the storage of the headers and the identifier
  // stays.
  res->Headers.Clear();
  res->Body.reset();
  res->Status = 0;
  res->TransactionID.clear();
  res->Stream.reset();
  return res;
}

std::shared_ptr<protocol::Response> TakeResponse(std::string body) {
  std::shared_ptr<protocol::Response> res = TakeResponse();
  if (std::shared_ptr<base::StringInputStream> stream = std::move(spare().body)) {
    *stream = base::StringInputStream(std::move(body));
    res->Body = std::move(stream);
  } else {
    res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  }
  return res;
}

void RecycleResponse(std::shared_ptr<protocol::Response> res) {
  if (!res || res.use_count() != 1) return;
  // Pairs with the release of the last other owner, which may have been on
  // another thread: its writes to the records come before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  Spare& s = spare();
  if (res->Body.use_count() == 1) {
    if (auto body = std::dynamic_pointer_cast<base::StringInputStream>(std::move(res->Body))) {
      *body = base::StringInputStream("");  // the old bytes go now, not at the next use
      s.body = std::move(body);
    }
  }
  res->Body.reset();
  s.response = std::move(res);
}

}  // namespace serve::internal
