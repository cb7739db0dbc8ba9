#include "vesh/protocol/protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesh/base/base64.h"

namespace protocol {
namespace {

constexpr char kErrorCodeHeader[] = "Ostrevan-Plugin-Error-Code";

// Everything `in` hands out until its end. A read error ends the copy
// quietly: the error report that replaces the body matters more than the
// rest of a body that cannot be read anyway.
std::string readUntilFailure(base::InputStream& in) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = in.Read(buf);
    out.append(buf, n);
    if (err || n == 0) return out;
  }
}

}  // namespace

// Below this many entries a scan that compares lengths first beats a binary
// search, whose every step compares bytes (bench/headers_benchmark.cc).
constexpr std::size_t kScanMax = 8;

Headers::Headers(const Headers& other) : entries_(other.begin(), other.end()), size_(other.size_) {}

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  truncate(0);
  orderSize_ = 0;
  for (const auto& [key, values] : other) {
    bool added = false;  // a stale list is overwritten whole all the same
    value_type& entry = entries_[slot(key, added)];
    entry.second.assign(values.begin(), values.end());
  }
  return *this;
}

Headers::Headers(Headers&& other) noexcept
    : entries_(std::move(other.entries_)),
      size_(std::exchange(other.size_, 0)),
      order_(other.order_),
      orderSize_(std::exchange(other.orderSize_, 0)),
      orderUsed_(std::exchange(other.orderUsed_, 0)) {
  other.entries_.clear();
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this == &other) return *this;
  entries_ = std::move(other.entries_);
  size_ = std::exchange(other.size_, 0);
  order_ = other.order_;
  orderSize_ = std::exchange(other.orderSize_, 0);
  orderUsed_ = std::exchange(other.orderUsed_, 0);
  other.entries_.clear();
  return *this;
}

std::size_t Headers::position(std::string_view key) const {
  const auto less = [](const value_type& entry, std::string_view k) { return entry.first < k; };
  return std::lower_bound(begin(), end(), key, less) - begin();
}

namespace {

// Whether `a` and `b` hold the same bytes: the lengths first, then the
// bytes a word at a time, inline. Header names are short and mostly differ
// in length; a call to memcmp for each cost lookups more than the rest.
inline bool sameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) return false;
  }
  if (n - i >= 4) {  // the last four bytes overlap the first four where fewer than eight are left
    std::uint32_t u[2];
    std::uint32_t v[2];
    std::memcpy(&u[0], x + i, 4);
    std::memcpy(&v[0], y + i, 4);
    std::memcpy(&u[1], x + n - 4, 4);
    std::memcpy(&v[1], y + n - 4, 4);
    return u[0] == v[0] && u[1] == v[1];
  }
  for (; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// find among more than kScanMax entries: out of line, so that the scan,
// which most lookups take, saves and restores no registers for it.
[[gnu::noinline]] const Headers::value_type* findSorted(const Headers::value_type* first,
                                                        const Headers::value_type* last,
                                                        std::string_view key) {
  const auto less = [](const Headers::value_type& entry, std::string_view k) {
    return entry.first < k;
  };
  const Headers::value_type* it = std::lower_bound(first, last, key, less);
  return it != last && sameKey(it->first, key) ? it : last;
}

}  // namespace

Headers::const_iterator Headers::find(std::string_view key) const {
  if (size_ > kScanMax) [[unlikely]] {
    return findSorted(begin(), end(), key);
  }
  for (const value_type& entry : *this) {
    if (sameKey(entry.first, key)) return &entry;
  }
  return end();
}

const std::vector<std::string>* Headers::FindValues(std::string_view key) const {
  const const_iterator it = find(key);
  return it == end() ? nullptr : &it->second;
}

std::vector<std::string>* Headers::FindValues(std::string_view key) {
  const const_iterator it = find(key);
  return it == end() ? nullptr : &entries_[it - begin()].second;
}

// Byte order, as std::string's, with the first bytes compared inline:
// header names mostly differ there, and a call to memcmp per step cost the
// request reader more than the rest of filing a field.
namespace {
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}
}  // namespace

std::size_t Headers::slot(std::string_view key) {
  bool added = false;
  const std::size_t i = slot(key, added);
  if (added) entries_[i].second.clear();
  return i;
}

std::size_t Headers::slot(std::string_view key, bool& added) {
  std::size_t i = size_;
  // Keys in order, as a response's often are, go to the end; any other is
  // looked for, among a few keys from the end, else by binary search.
  if (size_ != 0 && !keyLess(entries_[size_ - 1].first, key)) {
    if (size_ <= kScanMax) {
      while (i > 0 && !keyLess(entries_[i - 1].first, key)) --i;
    } else {
      i = position(key);
    }
    if (sameKey(entries_[i].first, key)) return i;
  }
  orderSize_ = 0;  // entries move or change keys from here on
  // A spare entry, or a new one, is filled and moved into place, so a
  // recycled map allocates nothing for a key it held before.
  if (size_ == entries_.size()) {
    if (entries_.empty()) entries_.reserve(8);
    entries_.emplace_back();
  }
  if (!sameKey(entries_[size_].first, key)) entries_[size_].first.assign(key);
  added = true;
  if (i == size_) {
    ++size_;
    return i;
  }
  // Moves rather than swaps: each moved-from list is empty by the time it is
  // overwritten, so no storage is freed on the way, and the spare entry's
  // stale values go along for the caller to overwrite.
  value_type spare = std::move(entries_[size_]);
  std::move_backward(entries_.begin() + i, entries_.begin() + size_, entries_.begin() + size_ + 1);
  entries_[i] = std::move(spare);
  ++size_;
  return i;
}

// Past this many entries, spare ones included, a filler no longer matches
// keys by scanning them all, and keeps no more spare entries than that.
constexpr std::size_t kFillMax = 32;

// A filler's entries fit the bits of Filler::given_, the one it may add
// past kFillMax included.
static_assert(kFillMax < 64);

namespace {

// Makes `values`, the stale list of an entry now reused, hold `value`
// alone, in the storage of its first string: no allocation for a value no
// longer than the one it overwrites.
inline void overwriteStale(std::vector<std::string>& values, std::string_view value) {
  if (values.empty()) {
    values.emplace_back(value);
    return;
  }
  if (values.size() != 1) values.resize(1);
  std::string& first = values.front();
  // A like message's value is often as long as the one before it: its
  // bytes are copied over, without assign's checks.
  if (first.size() == value.size()) {
    if (!value.empty()) std::memcpy(first.data(), value.data(), value.size());
    return;
  }
  first.assign(value);
}

}  // namespace

void Headers::Filler::Add(std::string_view key, std::string_view value) {
  std::vector<value_type>& entries = h_.entries_;
  // The rare ways round are out of line, so that the common one, a field
  // of a like message, saves and restores few registers.
  if (!open_ || entries.size() > kFillMax) [[unlikely]] {
    addAsValue(key, value);
    return;
  }
  // The entry the last fill gave its field at this place, when that is the
  // one for `key`.
  const std::size_t k = added_++;
  std::size_t i = k < h_.orderSize_ ? h_.order_[k] : entries.size();
  if (i >= entries.size() || !sameKey(entries[i].first, key)) [[unlikely]] {
    i = entryFor(key);
  }
  if (k < kOrderMax) h_.order_[k] = static_cast<std::uint8_t>(i);
  std::vector<std::string>& values = entries[i].second;
  const std::uint64_t bit = std::uint64_t{1} << i;
  if ((given_ & bit) == 0) {
    given_ |= bit;
    overwriteStale(values, value);
  } else {
    values.emplace_back(value);
  }
}

void Headers::Filler::addAsValue(std::string_view key, std::string_view value) {
  Done();
  h_.AddValue(key, value);
}

std::size_t Headers::Filler::entryFor(std::string_view key) {
  allRecalled_ = false;
  std::vector<value_type>& entries = h_.entries_;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (sameKey(entries[i].first, key)) return i;
  }
  if (entries.empty()) entries.reserve(8);
  entries.emplace_back().first.assign(key);
  return entries.size() - 1;
}

// The entries given a value (the bits of given_) in key order at the front; returns whether any
// moved. Their order is found on their indices first and then made with one swap for each entry out
// of place: moving entries costs more than comparing keys, a short key being copied byte by byte on
// every move.
bool Headers::Filler::placeInOrder() {
  std::vector<value_type>& entries = h_.entries_;
  const std::size_t count = entries.size();
  std::uint8_t order[kPlacedMax];  // the entries given a value, by key once sorted
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if ((given_ >> i) & 1) order[used++] = static_cast<std::uint8_t>(i);
  }
  h_.size_ = used;
  // Insertion sort: keys seen before stand in order already.
  for (std::size_t j = 1; j < used; ++j) {
    const std::uint8_t e = order[j];
    std::size_t k = j;
    for (; k > 0 && keyLess(entries[e].first, entries[order[k - 1]].first); --k) {
      order[k] = order[k - 1];
    }
    order[k] = e;
  }
  // at[i]: the entry (by its first index) standing at i; where[e]: where e stands.
  std::uint8_t at[kPlacedMax];
  std::uint8_t where[kPlacedMax];
  for (std::size_t i = 0; i < count; ++i) at[i] = where[i] = static_cast<std::uint8_t>(i);
  bool moved = false;
  for (std::size_t j = 0; j < used; ++j) {
    const std::size_t from = where[order[j]];
    if (from == j) continue;
    std::swap(entries[j], entries[from]);
    const std::uint8_t displaced = at[j];
    at[from] = displaced;
    where[displaced] = static_cast<std::uint8_t>(from);
    at[j] = order[j];
    where[order[j]] = static_cast<std::uint8_t>(j);
    moved = true;
  }
  return moved;
}

void Headers::Filler::Done() {
  if (!open_) return;
  open_ = false;
  // Each field where the last fill's went: the same entries hold values,
  // and they stood at the front, in order, when that fill was done.
  if (allRecalled_ && added_ == h_.orderSize_ && added_ != 0) {
    h_.size_ = h_.orderUsed_;
    return;
  }
  std::vector<value_type>& entries = h_.entries_;
  // Entries are given values only while there are no more than kFillMax + 1
  // of them, which placeInOrder's index arrays hold.
  static_assert(kFillMax + 1 <= kPlacedMax);
  bool moved = false;
  if (given_ == 0) {
    h_.size_ = 0;
  } else {
    moved = placeInOrder();
  }
  const std::size_t used = h_.size_;
  if (entries.size() > kFillMax && entries.size() > used) {
    entries.resize(std::max(used, kFillMax));
  }
  const bool recorded = added_ <= kOrderMax;
  h_.orderSize_ = moved || !recorded ? 0 : static_cast<std::uint8_t>(added_);
  h_.orderUsed_ = static_cast<std::uint8_t>(used);
}

void Headers::AddValue(std::string_view key, std::string_view value) {
  bool added = false;
  std::vector<std::string>& values = entries_[slot(key, added)].second;
  if (added) {
    overwriteStale(values, value);
  } else {
    values.emplace_back(value);
  }
}

std::vector<std::string>& Headers::operator[](std::string_view key) {
  return entries_[slot(key)].second;
}

std::size_t Headers::erase(std::string_view key) {
  const const_iterator it = find(key);
  if (it == end()) return 0;
  const std::size_t i = it - begin();
  orderSize_ = 0;  // entries move
  std::rotate(entries_.begin() + i, entries_.begin() + i + 1, entries_.begin() + size_);
  truncate(size_ - 1);
  return 1;
}

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
  std::vector<std::string>& values = (*this)[key];
  values.clear();
  values.push_back(std::move(value));
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
  (*this)[key] = std::move(values);
}

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  const std::vector<std::string>* values = FindValues(key);
  if (values == nullptr || values->empty()) return "";
  return values->front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  const std::vector<std::string>* values = FindValues(key);
  if (values == nullptr) return {};
  return *values;
}

// With a previous body the new one reads:
//   <detailed error>\nContent (Base64 Encoded):\nSGVsbG8=
void Response::SetError(ResponseStatus code, const base::Error& rootCause) {
  Status = code;
  // Reading a stream here could take as long as sending it, or never end.
  if (Stream) {
    Stream.reset();
    Body.reset();
  }
  if (!rootCause) {
    Headers.SetKeyValue(kErrorCodeHeader, kErrorCodeHeader);
    return;
  }
  Headers.SetKeyValue(kErrorCodeHeader, rootCause.message());
  Headers.SetKeyValue("Content-Type", "text/plain");
  std::string text = rootCause.detailed();
  if (Body) {
    const std::string previous = readUntilFailure(*Body);
    text.append("\nContent (Base64 Encoded):\n");
    base::Base64Append(text, previous);
  }
  Body = std::make_shared<base::StringInputStream>(std::move(text));
}

std::shared_ptr<Request> NewRequest() { return std::make_shared<Request>(); }

// Request's members in their order: one added to Request and not reset by
// NewRequest below changes Request's size, and this check stops the build.
struct RequestMembers {
  std::string Path;
  protocol::Headers Headers;
  std::shared_ptr<base::InputStream> Body;
  Parameters Params;
  const protocol::Route* Route;
  std::optional<std::map<std::string, std::string>> PathParams;
  std::string TransactionID;
  std::string Method;
  std::string Version;
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  std::stop_token Stop;
};
static_assert(sizeof(RequestMembers) == sizeof(Request), "NewRequest must reset every member");

std::shared_ptr<Request> NewRequest(std::shared_ptr<Request> spare) {
  if (!spare || spare.use_count() != 1) return NewRequest();
  // Pairs with the release of the last other owner, which may have been on
  // another thread: its writes to the record come before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  // Each member back as in a new request, member by member rather than by
  // assigning a new record, which cost a thousand instructions a request;
  // the storage of the headers and strings stays for the next request's.
  Request& req = *spare;
  req.Path.clear();
  req.Headers.Clear();
  req.Body.reset();
  if (!req.Params.empty()) req.Params.clear();  // the server never fills them
  req.Route = nullptr;
  req.PathParams.reset();
  req.TransactionID.clear();
  req.Method.clear();
  req.Version.clear();
  req.Deadline.reset();
  req.Stop = std::stop_token();
  return spare;
}

}  // namespace protocol
