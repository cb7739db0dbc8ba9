#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vesh/base/error.h"

namespace base {

// A value with a text form of its own, printed by "%s" and "%v".
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// One argument of a printf-style format. It refers to the caller's value and
// is meant to live only for the call it is passed to.
class Arg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringer };

  Arg(std::nullptr_t) {}                          // NOLINT: an absent value, printed as <nil>
  Arg(bool b) : kind_(Kind::kBool) { u_.b = b; }  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Arg(T i) : kind_(Kind::kInt) {  // NOLINT
    u_.i = i;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T u) : kind_(Kind::kUint) {  // NOLINT
    u_.u = u;
  }
  template <std::floating_point T>
  Arg(T f) : kind_(Kind::kFloat) {  // NOLINT
    u_.f = static_cast<double>(f);
  }
  // A null C string is an absent value.
  Arg(const char* s) {  // NOLINT
    if (s != nullptr) {
      kind_ = Kind::kString;
      s_ = s;
    }
  }
  Arg(std::string_view s) : kind_(Kind::kString), s_(s) {}    // NOLINT
  Arg(const std::string& s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  // An absent error prints as <nil>, as any absent value does.
  Arg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil) { u_.e = &e; }  // NOLINT
  Arg(const Stringer& s) : kind_(Kind::kStringer) { u_.st = &s; }            // NOLINT

  Kind kind() const { return kind_; }
  bool asBool() const { return u_.b; }
  std::int64_t asInt() const { return u_.i; }
  std::uint64_t asUint() const { return u_.u; }
  double asFloat() const { return u_.f; }
  std::string_view asString() const { return s_; }
  const Error& asError() const { return *u_.e; }
  const Stringer& asStringer() const { return *u_.st; }

 private:
  Kind kind_ = Kind::kNil;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    const Error* e;
    const Stringer* st;
  } u_{};
  std::string_view s_;
};

// Appends `format` with its conversions filled from `args` to `out`.
//
// Verbs: %v (natural form), %+v (an error's detailed form; otherwise as %v),
// %s, %d, %q (a double-quoted, escaped text), %x and %X (hexadecimal: of an
// integer, or of each byte of a text), %f, %e, %g, %t (booleans), %c and %%.
// Flags "+", "-", " ", "#", "0", a width and a precision are honoured where
// they make sense. Never fails and never throws: a problem is written into
// the text instead:
//   %!d(string=abc)   an argument that does not suit its verb
//   %!z(int=5)        an unknown verb
//   %!s(MISSING)      a verb without an argument
//   %!(EXTRA int=1, string=a)  arguments left over
//   %!(NOVERB)        a lone "%" at the end
void Appendf(std::string& out, std::string_view format, std::span<const Arg> args);

inline void Appendf(std::string& out, std::string_view format, std::initializer_list<Arg> args) {
  Appendf(out, format, std::span<const Arg>(args.begin(), args.size()));
}

inline std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  Appendf(out, format, args);
  return out;
}

inline std::string Sprintf(std::string_view format, std::initializer_list<Arg> args = {}) {
  return Sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

// An error whose message is the formatted text.
inline Error Errorf(std::string_view format, std::initializer_list<Arg> args = {}) {
  return Error(Sprintf(format, args));
}

}  // namespace base
