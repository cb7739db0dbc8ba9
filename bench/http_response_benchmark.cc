// Responses per second written by responseSerializeRaw to /dev/null, for a
// small JSON body with and without content-type sniffing, against the floor
// of one raw write(2) of the same bytes per response, measured in the same run.
// The ratio to report is floor time / serializer time (1.0 = free).
// BM_WriteEchoAnswer* write the serving loop's common answer (a type, one
// more header, a 64-byte body, framed by its length) with each of the
// writer's two head builders.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "vesh/base/fd_stream.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/http/internal/response_head.h"
#include "vesh/protocol/http/response.h"
#include "vesh/protocol/protocol.h"

namespace {

constexpr std::string_view kJson = R"({"id":42,"name":"widget","tags":["a","b"],"price":9.5})";

// A body that can be read again, so the loop measures serializing, not the
// allocation of a new stream per response.
class RewindableBody : public base::InputStream {
 public:
  explicit RewindableBody(std::string_view data) : data_(data) {}
  void Rewind() { pos_ = 0; }
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return {0, base::EndOfInput()};
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

class DevNull {
 public:
  DevNull() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~DevNull() { close(fd_); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

protocol::Response jsonResponse(bool sniff, std::shared_ptr<RewindableBody> body) {
  protocol::Response res;
  res.Status = protocol::Ok;
  res.TransactionID = "0b6f2c1e-7d4a-4c55-9d0e-3f1a2b3c4d5e";
  res.Headers["Content-Length"] = {std::to_string(kJson.size())};
  if (!sniff) res.Headers["Content-Type"] = {"application/json"};
  res.Body = std::move(body);
  return res;
}

void serializeLoop(benchmark::State& state, bool sniff) {
  DevNull devNull;
  base::FdOutputStream out(devNull.fd());
  auto body = std::make_shared<RewindableBody>(kJson);
  protocol::Response res = jsonResponse(sniff, body);
  for (auto _ : state) {
    body->Rewind();
    if (base::Error err = http::responseSerializeRaw(res, out))
      state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SerializeSniffed(benchmark::State& state) { serializeLoop(state, true); }
void BM_SerializeTyped(benchmark::State& state) { serializeLoop(state, false); }

// The floor: the finished bytes of the same response, one write(2) each.
void rawWriteLoop(benchmark::State& state, bool sniff) {
  base::StringOutputStream bytes;
  protocol::Response res = jsonResponse(sniff, std::make_shared<RewindableBody>(kJson));
  if (http::responseSerializeRaw(res, bytes)) std::abort();
  DevNull devNull;
  const std::string& wire = bytes.data();
  for (auto _ : state) {
    if (write(devNull.fd(), wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteSniffedBytes(benchmark::State& state) { rawWriteLoop(state, true); }
void BM_RawWriteTypedBytes(benchmark::State& state) { rawWriteLoop(state, false); }

// The loop's answer to POST /echo/42, written as the loop writes it.
void writeEchoLoop(benchmark::State& state, http::internal::HeadBuilder builder) {
  DevNull devNull;
  base::FdOutputStream out(devNull.fd());
  const std::string body(64, 'e');
  auto stream = std::make_shared<RewindableBody>(body);
  protocol::Response res;
  res.Status = protocol::Ok;
  res.TransactionID = "0b6f2c1e-7d4a-4c55-9d0e-3f1a2b3c4d5e";
  res.Headers.SetKeyValue("Content-Type", "application/octet-stream");
  res.Headers.SetKeyValue("X-Echo-Id", "42");
  res.Body = stream;
  const http::WriteOptions options{.anyCaseKeys = true, .lengthFromBody = true};
  for (auto _ : state) {
    stream->Rewind();
    if (base::Error err = http::internal::WriteResponseWith(builder, res, out, options).err)
      state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteEchoAnswerFast(benchmark::State& state) {
  writeEchoLoop(state, http::internal::HeadBuilder::kFast);
}
void BM_WriteEchoAnswerCareful(benchmark::State& state) {
  writeEchoLoop(state, http::internal::HeadBuilder::kCareful);
}

BENCHMARK(BM_WriteEchoAnswerFast);
BENCHMARK(BM_WriteEchoAnswerCareful);
BENCHMARK(BM_RawWriteSniffedBytes);
BENCHMARK(BM_SerializeSniffed);
BENCHMARK(BM_RawWriteTypedBytes);
BENCHMARK(BM_SerializeTyped);

}  // namespace

BENCHMARK_MAIN();
