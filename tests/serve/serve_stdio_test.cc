/*
 * Drives ServeStdio over real descriptors, from the refusal of an empty guard to a full exchange.
 * The exchange fills a pipe with two requests, puts it on descriptor 0 and captures descriptors 1
 * and 2, so that answers and stray prints can be told apart.
 */
#include "vesh/serve/serve_stdio.h"

#include <unistd.h>

#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/std_redirect.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/stdout_guard.h"

namespace {

using protocol::Request;
using protocol::Response;

TEST(ServeStdio, RefusesAnEmptyGuard) {
  const serve::ProtectedStdout none;
  EXPECT_EQ(serve::ServeStdio(std::span<protocol::Route* const>(), none, {}).message(),
            "serve: standard output is not protected");
}

// The whole wiring: requests on descriptor 0, answers on the real standard
// output through the guard, a stray print on standard error.
TEST(ServeStdio, AnswersStandardInputOnTheProtectedOutput) {
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  const std::string input =
      "GET /hi/1 HTTP/1.1\r\nX-Request-Id: a\r\n\r\n"
      "POST /hi/2 HTTP/1.1\r\nX-Request-Id: b\r\nContent-Length: 3\r\n\r\nxyz";
  ASSERT_FALSE(base::WriteAll(writeEnd.get(), input, "write").err);
  // Closing the write end gives the loop its end of input after the second request. With the
  // signal stop off below, nothing else would end it.
  writeEnd.reset();

  protocol::Route hi{"/hi/{n}", [](Request& req) -> base::Result<std::shared_ptr<Response>> {
                       std::printf("stray from %s;", req.PathParams->at("n").c_str());
                       auto res = std::make_shared<Response>();
                       res->Status = protocol::StatusCreated;
                       res->Body = std::make_shared<base::StringInputStream>(
                           "hello " + base::ReadAll(*req.Body).value);
                       return {res, {}};
                     }};
  serve::ServeOptions options;
  options.StopOnSigterm = false;
  // Captured before ProtectStdout runs, so that the output the guard protects is the captured one.
  testsupport::CapturedFd out(STDOUT_FILENO);
  testsupport::CapturedFd err(STDERR_FILENO);
  {
    testsupport::StdRedirect in(STDIN_FILENO, readEnd.get());
    auto [guard, guardErr] = serve::ProtectStdout();
    ASSERT_FALSE(guardErr);
    EXPECT_FALSE(serve::ServeStdio({&hi}, guard, options));
  }
  // The GET has no body, so its answer is the 6 bytes of "hello "; "xyz" makes the second 9.
  EXPECT_EQ(out.Text(),
            "HTTP/1.1 201 Created\r\nContent-Length: 6\r\nX-Request-Id: a\r\n\r\nhello "
            "HTTP/1.1 201 Created\r\nContent-Length: 9\r\nX-Request-Id: b\r\n\r\nhello xyz");
  EXPECT_EQ(err.Text(), "stray from 1;stray from 2;");
}

}  // namespace
