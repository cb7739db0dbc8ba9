#include "vesh/serve/internal/exception_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "vesh/base/utf8.h"

namespace serve::internal {
namespace {

std::string demangled(const std::type_info* type) {
  if (type == nullptr) return "an unknown exception";
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// Plugin code chose the text: a null pointer (strlen on it would take the
// plugin down) or bytes that are not UTF-8 are not passed on into a log line
// and an error header.
std::string_view readableWhat(const std::exception& e) {
  const char* const what = e.what();
  if (what == nullptr) return kUnreadableWhat;
  const std::string_view text(what);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = base::ValidUtf8Length(text.substr(at));
    if (length == 0) return kUnreadableWhat;
    at += length;
  }
  return text;
}

}  // namespace

std::string currentExceptionText() {
  std::string text = demangled(abi::__cxa_current_exception_type());
  try {
    throw;
  } catch (const std::exception& e) {
    text.append(": ").append(readableWhat(e));
  } catch (...) {
  }
  return text;
}

}  // namespace serve::internal
