#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace velka::kube {

// An object's labels, key to value.
using Labels = std::map<std::string, std::string>;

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
  // The requirement in selector syntax ("a in (x,y)", "!b", "c!=d").
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;

 private:
  Requirement(std::string key, Operator op, std::vector<std::string> values)
      : key_(std::move(key)), op_(op), values_(std::move(values)) {}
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
