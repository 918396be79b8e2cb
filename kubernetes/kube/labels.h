#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace velka::kube {

// An object's labels, key to value.
using Labels = std::map<std::string, std::string>;

// Labels (or annotations) as a cached object keeps them, read like a map and never changed: the
// keys and values in one buffer, in key order. A cache holds one set per object for as long as
// the object lives, and a node per entry would cost more than the text of most labels.
class LabelSet {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LabelSet::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    const_iterator& operator++() {
      offset_ += entry_.first.size() + entry_.second.size();
      ++index_;
      Load();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class LabelSet;
    const_iterator(const char* data, uint32_t count, uint32_t index, size_t offset)
        : data_(data), count_(count), index_(index), offset_(offset) {
      Load();
    }
    void Load();

    const char* data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t index_ = 0;
    size_t offset_ = 0;
    value_type entry_;
  };
  using iterator = const_iterator;

  LabelSet() = default;
  explicit LabelSet(const Labels& labels);
  // From entries in any order; of entries with the same key the first counts, as in a map.
  explicit LabelSet(const std::vector<value_type>& entries);
  explicit LabelSet(std::vector<value_type>&& entries);

  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const { return data_.empty(); }
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value of `key`; throws std::out_of_range when there is none, as a map's at does.
  std::string_view at(std::string_view key) const;

  friend bool operator==(const LabelSet& a, const LabelSet& b) { return a.data_ == b.data_; }
  friend bool operator==(const LabelSet& a, const Labels& b);

 private:
  // The entry count, then the length of each key and value, then the keys and values in
  // order; empty for no entry.
  std::string data_;
};

// The operator of one selector requirement.
enum class Operator {
  kEquals,        // key=value
  kDoubleEquals,  // key==value
  kNotEquals,     // key!=value
  kIn,            // key in (a,b)
  kNotIn,         // key notin (a,b)
  kExists,        // key
  kDoesNotExist,  // !key
  kGreaterThan,   // key>5 (integers)
  kLessThan,      // key<5 (integers)
};

// One condition on one label key. Values are kept sorted and without duplicates.
class Requirement {
 public:
  // Validates the key, the values and their number for the operator.
  static Result<Requirement> Make(std::string key, Operator op, std::vector<std::string> values);

  const std::string& Key() const { return key_; }
  Operator Op() const { return op_; }
  const std::vector<std::string>& Values() const { return values_; }

  bool Matches(const Labels& labels) const;
  // A template only so that a braced list of pairs still means Labels.
  template <std::same_as<LabelSet> Set>
  bool Matches(const Set& labels) const {
    return MatchesSet(labels);
  }
  // The requirement in selector syntax ("a in (x,y)", "!b", "c!=d").
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;

 private:
  Requirement(std::string key, Operator op, std::vector<std::string> values)
      : key_(std::move(key)), op_(op), values_(std::move(values)) {}
  bool MatchesSet(const LabelSet& labels) const;
  // Whether a set in which the key has `value` (null: the key is absent) matches.
  bool MatchesValue(const std::string_view* value) const;
  std::string key_;
  Operator op_;
  std::vector<std::string> values_;
};

// A label selector: the conjunction of its requirements. The empty selector matches
// everything.
class Selector {
 public:
  Selector() = default;
  explicit Selector(std::vector<Requirement> requirements);

  // Matches every set of labels.
  static Selector Everything() { return Selector(); }

  bool Empty() const { return requirements_.empty(); }
  bool Matches(const Labels& labels) const;
  // A template only so that a braced list of pairs still means Labels.
  template <std::same_as<LabelSet> Set>
  bool Matches(const Set& labels) const {
    return std::all_of(requirements_.begin(), requirements_.end(),
                       [&](const Requirement& r) { return r.Matches(labels); });
  }
  const std::vector<Requirement>& Requirements() const { return requirements_; }
  // Canonical text: requirements sorted by key, joined by ",". Parses back to an equal selector.
  std::string String() const;

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  std::vector<Requirement> requirements_;
};

// Parses selector text such as "env in (prod,staging),tier!=cache,!canary,app=web". Empty or
// blank text gives the empty selector. Keys must be qualified names, values valid label values.
Result<Selector> ParseSelector(std::string_view text);

// The selector that requires every label of the set with its value (key=value each).
Result<Selector> SelectorFromSet(const Labels& set);

// Kubernetes validation of a label key (an optional DNS subdomain prefix and "/", then a name of
// at most 63 characters) and of a label value (empty or at most 63 such characters). Each gives
// the list of problems found, empty when the text is valid.
std::vector<std::string> IsQualifiedName(std::string_view key);
std::vector<std::string> IsValidLabelValue(std::string_view value);

}  // namespace velka::kube
