#include "vesh/serve/access_log.h"

#include "vesh/base/format.h"

namespace serve {
namespace {

// The target is an argument, so a "%" in it is never read as a conversion.
constexpr std::string_view kFormat = "%s %s %d in=%d out=%d us=%d";

}  // namespace

std::string FormatAccess(const AccessRecord& r) {
  return base::Sprintf(kFormat, {r.Method, r.Path, r.Status, r.BytesIn, r.BytesOut,
                                 static_cast<std::int64_t>(r.Elapsed.count())});
}

void LogAccess(logger::Log& log, const AccessRecord& r) {
  log.Info(r.TransactionID, kFormat,
           {r.Method, r.Path, r.Status, r.BytesIn, r.BytesOut,
            static_cast<std::int64_t>(r.Elapsed.count())});
}

}  // namespace serve
