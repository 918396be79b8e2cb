#include "kubernetes/client/lister/extended_lister.h"

#include <algorithm>
#include <charconv>

namespace velka::kclient {

namespace {

// The offset a continue token names: a signed decimal integer (an optional sign, then digits,
// nothing else, within 64 bits); anything else, or a negative number, is 0.
int64_t ParseOffset(std::string_view token) {
  if (token.empty()) return 0;
  std::string_view digits = token;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  if (negative || value > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(value);
}

// Objects that cannot be read compare as not less than any other.
bool Less(const kube::ObjectPtr& a, const kube::ObjectPtr& b) {
  if (!a || !b) return a && !b;
  if (int c = a->Namespace().compare(b->Namespace()); c != 0) return c < 0;
  return a->Name() < b->Name();
}

template <typename L>
Result<lister::ListResult> ListWithOptionsOf(const L& l, const lister::ListOptions& opts) {
  auto selector = kube::ParseSelector(opts.LabelSelector);
  if (!selector) return Fail(selector.error());
  return Paginate(l.List(*selector), opts.Continue, opts.Limit);
}

}  // namespace

lister::ListResult Paginate(std::vector<kube::ObjectPtr> objs, std::string_view continue_token, int64_t limit) {
  std::stable_sort(objs.begin(), objs.end(), Less);
  const auto n = static_cast<int64_t>(objs.size());
  const int64_t offset = ParseOffset(continue_token);
  lister::ListResult out;
  if (offset >= n) return out;
  // Compared as remaining counts, so no limit can overflow the sum.
  const int64_t end = (limit <= 0 || limit >= n - offset) ? n : offset + limit;
  out.Items.assign(std::make_move_iterator(objs.begin() + offset), std::make_move_iterator(objs.begin() + end));
  if (end < n) out.Continue = std::to_string(end);
  out.RemainingItemCount = n - end;
  return out;
}

Result<lister::ListResult> ExtendedLister::ListWithOptions(const lister::ListOptions& opts) const {
  return ListWithOptionsOf(lister_, opts);
}

Result<lister::ListResult> ExtendedNamespaceLister::ListWithOptions(const lister::ListOptions& opts) const {
  return ListWithOptionsOf(lister_, opts);
}

}  // namespace velka::kclient
