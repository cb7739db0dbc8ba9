/*
 * Checks how an error becomes an answer: its kind picks the status, and its message goes out both
 * as the error header and as the body.
 */
#include "vesh/serve/responses.h"

#include <gtest/gtest.h>

#include "vesh/base/error.h"

namespace {

TEST(StatusFor, ChoosesByTheErrorsKind) {
  using base::ErrorKind;
  // 500 is for kinds that do not blame the request. kTooLarge is among them, though the header and
  // body kinds have 431 and 413.
  const struct {
    ErrorKind kind;
    protocol::ResponseStatus want;
  } cases[] = {
      {ErrorKind::kMalformed, 400},     {ErrorKind::kInvalid, 422},
      {ErrorKind::kBodyTooLarge, 413},  {ErrorKind::kHeaderTooLarge, 431},
      {ErrorKind::kGeneric, 500},       {ErrorKind::kTooLarge, 500},
      {ErrorKind::kUnexpectedEnd, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serve::StatusFor(base::Error("x", c.kind)), c.want);
  }
}

TEST(ErrorResponse, AnswersAnErrorInTheErrorFormWithItsStatus) {
  const auto [res, err] = serve::ErrorResponse(base::Error("json: bad", base::ErrorKind::kInvalid));
  ASSERT_FALSE(err);
  EXPECT_EQ(res->Status, 422);
  EXPECT_EQ(res->Headers.GetKeyValue("Ostrevan-Plugin-Error-Code"), "json: bad");
  EXPECT_EQ(base::ReadAll(*res->Body).value, "json: bad");
}

}  // namespace
