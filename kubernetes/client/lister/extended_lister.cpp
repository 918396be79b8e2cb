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

// The sort key of an object: namespace, a zero byte, name. Byte order on it is the order by
// namespace, then name; the keys sit side by side, so sorting does not chase every object.
std::string SortKey(const kube::Object& obj) {
  std::string key;
  key.reserve(obj.Namespace().size() + 1 + obj.Name().size());
  key += obj.Namespace();
  key += '\0';
  key += obj.Name();
  return key;
}

// Sorts stably by namespace, then name; objects that cannot be read go last, in their order.
void SortByNamespaceAndName(std::vector<kube::ObjectPtr>& objs) {
  auto readable_end = std::stable_partition(objs.begin(), objs.end(), [](const kube::ObjectPtr& o) { return o != nullptr; });
  struct Keyed {
    std::string key;
    kube::ObjectPtr obj;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(static_cast<size_t>(readable_end - objs.begin()));
  for (auto it = objs.begin(); it != readable_end; ++it) keyed.push_back({SortKey(**it), std::move(*it)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (size_t i = 0; i < keyed.size(); ++i) objs[i] = std::move(keyed[i].obj);
}

// The page of the cache's ordered objects that the options select; the same page as Paginate
// cuts from the whole list, without listing or sorting it. Without `count_all` the remaining
// count is left at 0.
Result<lister::ListResult> ListOrdered(const kube::Indexer& indexer, std::string_view ns,
                                       const ListOptions& opts, bool count_all) {
  auto selector = kube::ParseSelector(opts.LabelSelector);
  if (!selector) return Fail(selector.error());
  const int64_t offset = ParseOffset(opts.Continue);
  kube::OrderedPage page = indexer.Page(ns, &*selector, offset, opts.Limit, count_all);
  lister::ListResult out;
  if (offset >= page.total) return out;
  const int64_t end = offset + static_cast<int64_t>(page.items.size());
  out.Items = std::move(page.items);
  if (end < page.total) out.Continue = std::to_string(end);
  if (count_all) out.RemainingItemCount = page.total - end;
  return out;
}

Result<lister::Page> PageOf(Result<lister::ListResult> listed) {
  if (!listed) return Fail(listed.error());
  return lister::Page{std::move(listed->Items), std::move(listed->Continue)};
}

}  // namespace

lister::ListResult Paginate(std::vector<kube::ObjectPtr> objs, std::string_view continue_token, int64_t limit) {
  SortByNamespaceAndName(objs);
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

Result<lister::ListResult> ExtendedLister::ListWithOptions(const ListOptions& opts) const {
  return ListOrdered(*lister_.GetIndexer(), opts.Namespace, opts, true);
}

Result<lister::Page> ExtendedLister::ListPage(const ListOptions& opts) const {
  return PageOf(ListOrdered(*lister_.GetIndexer(), opts.Namespace, opts, false));
}

Result<lister::ListResult> ExtendedNamespaceLister::ListWithOptions(const ListOptions& opts) const {
  return ListOrdered(*lister_.GetIndexer(), lister_.Namespace(), opts, true);
}

Result<lister::Page> ExtendedNamespaceLister::ListPage(const ListOptions& opts) const {
  return PageOf(ListOrdered(*lister_.GetIndexer(), lister_.Namespace(), opts, false));
}

}  // namespace velka::kclient
