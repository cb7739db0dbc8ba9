// A test-only front for a PluginPool: listens on 127.0.0.1 (an ephemeral
// port, printed as its first line of output), serves each connection on a
// thread of its own with the protocol server's reader and writer, and sends
// every request through one pool of the plugin named on the command line:
//
//   pool_proxy PROCESSES PLUGIN
//
// Lets a real HTTP client with several sockets (Node's http Agent) drive
// the pool from many threads. Ends at the end of its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesh/base/fd_stream.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/host/pool.h"
#include "vesh/protocol/http/server_http.h"
#include "vesh/protocol/protocol.h"

namespace {

void serveConnection(int fd, host::PluginPool& pool) {
  const base::UniqueFd owned(fd);
  http::serverHTTP server(std::make_shared<base::FdInputStream>(fd),
                          std::make_shared<base::FdOutputStream>(fd));
  for (;;) {
    auto [req, err] = server.ReceiveRequest();
    if (err) return;
    host::Request call;
    call.Method = req->Method;
    call.Target = req->Path;
    call.Body = base::ReadAll(*req->Body).value;
    auto [res, callErr] = pool.RoundTrip(call);
    protocol::Response out;
    out.Status = callErr ? 502 : res.Status;
    std::string body = callErr ? callErr.message() : res.Body;
    out.Headers.SetKeyValue("Content-Type", "text/plain");
    out.Headers.SetKeyValue("Content-Length", std::to_string(body.size()));
    out.Body = std::make_shared<base::StringInputStream>(std::move(body));
    if (server.SendResponse(out)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pool_proxy PROCESSES PLUGIN\n");
    return 2;
  }
  host::PoolOptions o;
  o.Processes = std::atoi(argv[1]);
  o.Plugin.Executable = argv[2];
  host::PluginPool pool(o);
  if (base::Error err = pool.Start()) {
    std::fprintf(stderr, "pool_proxy: %s\n", err.message().c_str());
    return 1;
  }
  const base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("pool_proxy: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> connections;
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) break;  // the test is done
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.emplace_back(serveConnection, fd, std::ref(pool));
  }
  // The clients have closed their sockets by now: each thread ends at the
  // end of its connection.
  for (auto& t : connections) t.join();
  pool.Stop();
  return 0;
}
