/*
 * Parses, validates and evaluates Kubernetes label selectors, and stores label sets in one packed
 * buffer. Selector text goes through Lex into tokens, Parser turns the tokens into requirements,
 * and Requirement::Make checks each one, whether it comes from the parser or from SelectorFromSet.
 * A Selector matches when all its requirements do. The values of a requirement and the keys of a
 * LabelSet are kept sorted and free of duplicates, and matching and lookup depend on that order.
 * Parse and validation failures come back as Result errors or message lists, not as exceptions.
 */
#include "kubernetes/kube/labels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

namespace velka::kube {

namespace {

// Applies to the part after the slash; a prefix is measured separately against the 253 limit.
constexpr size_t kQualifiedNameMaxLength = 63;
constexpr size_t kLabelValueMaxLength = 63;
constexpr size_t kDNS1123SubdomainMaxLength = 253;

// The patterns in this block are only quoted in error messages. The checks themselves are
// hand-written in MatchesQualifiedName and MatchesDNS1123Subdomain, so a change to a rule has to
// be made in both places.
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";

// Each example carries its own trailing comma and space, and the text about the regex follows
// directly after the last one. One example gives: msg (e.g. 'example.com', regex used for
// validation is '...').
std::string RegexError(std::string_view msg, std::string_view fmt_text, std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += "'";
    out += e;
    out += "', ";
  }
  out += "regex used for validation is '";
  out += fmt_text;
  out += "')";
  return out;
}

std::string MaxLenError(size_t n) { return fmt::format("must be no more than {} characters", n); }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedName(std::string_view s) {
  // Testing both ends first also covers one-character names, where front and back are the same
  // character. The scan below then needs to check only the allowed set.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// One DNS-1123 label inside a subdomain: [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool MatchesDNSLabelPart(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// Splits at the dots and checks each part alone, so an empty part fails: "a..b" stops at the
// middle part and "a." at the last. Empty input is one empty part and fails too. Length is left to
// the caller.
bool MatchesDNS1123Subdomain(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!MatchesDNSLabelPart(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An empty list means valid. Both checks run, so a prefix that is too long and also malformed
// yields two messages.
std::vector<std::string> IsDNS1123Subdomain(std::string_view s) {
  std::vector<std::string> errs;
  if (s.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchesDNS1123Subdomain(s)) errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
  return errs;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: where char is signed, bytes of 0x80 and above would
  // compare below 0x20 and be escaped instead of copied through. A tab becomes \x09.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "<path>: Invalid value: "<value>": <detail>"
std::string Invalid(std::string_view path, std::string_view value, std::string_view detail) {
  return fmt::format("{}: Invalid value: {}: {}", path, Quote(value), detail);
}

// Returns nothing for a valid key; otherwise all problems of the key are folded into one message,
// separated by semicolons.
std::optional<std::string> ValidateKey(std::string_view key) {
  auto errs = IsQualifiedName(key);
  if (errs.empty()) return std::nullopt;
  return Invalid("key", key, Join(errs, "; "));
}

// A decimal int64 with an optional sign, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The pointer check refuses trailing text such as "12a", and the error code refuses values
  // outside int64, such as 9223372036854775808.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- lexer ----

enum class Token {
  kError,
  kEnd,
  kClosedPar,
  kComma,
  kDoesNotExist,
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

// The literal is the source text of the token. The parser uses it as key or value and quotes it in
// errors; the end token has an empty one.
struct Item {
  Token tok;
  std::string literal;
};

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpecialSymbol(char c) {
  return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

std::optional<Token> SymbolToken(std::string_view s) {
  if (s == ")") return Token::kClosedPar;
  if (s == ",") return Token::kComma;
  if (s == "!") return Token::kDoesNotExist;
  if (s == "==") return Token::kDoubleEquals;
  if (s == "=") return Token::kEquals;
  if (s == ">") return Token::kGreaterThan;
  if (s == "<") return Token::kLessThan;
  if (s == "!=") return Token::kNotEquals;
  if (s == "(") return Token::kOpenPar;
  return std::nullopt;
}

// Splits the text into tokens and finishes with a kEnd token even for empty input, which the
// parser relies on to stay in range. Words are not validated here: keys are checked by ValidateKey
// and values by Requirement::Make.
std::vector<Item> Lex(std::string_view s) {
  std::vector<Item> items;
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsWhitespace(s[pos])) ++pos;
    if (pos == s.size()) {
      items.push_back({Token::kEnd, ""});
      return items;
    }
    if (IsSpecialSymbol(s[pos])) {
      // The longest run of symbol characters that still forms a token.
      std::optional<Item> last;
      size_t end = pos;
      while (end < s.size() && IsSpecialSymbol(s[end])) {
        std::string_view buf = s.substr(pos, end - pos + 1);
        if (auto t = SymbolToken(buf)) {
          last = Item{*t, std::string(buf)};
        } else if (last) {
          break;
        }
        ++end;
      }
      if (!last) {
        items.push_back({Token::kError, fmt::format("error expected: keyword found '{}'", s.substr(pos, end - pos))});
        pos = end;
        continue;
      }
      // Advance by the token's length, not to end, because the scan may have looked at symbols
      // that belong to the next token.
      pos += last->literal.size();
      items.push_back(std::move(*last));
      continue;
    }
    // A word ends at whitespace or a symbol, so "a=b" gives three tokens without any spaces.
    // Characters such as '/', '.' and '-' stay inside the word.
    size_t end = pos;
    while (end < s.size() && !IsWhitespace(s[end]) && !IsSpecialSymbol(s[end])) ++end;
    std::string word(s.substr(pos, end - pos));
    pos = end;
    if (word == "in") {
      items.push_back({Token::kIn, word});
    } else if (word == "notin") {
      items.push_back({Token::kNotIn, word});
    } else {
      items.push_back({Token::kIdentifier, word});
    }
  }
}

// ---- parser ----

class Parser {
 public:
  explicit Parser(std::string_view text) : items_(Lex(text)) {}

  // Reads requirements separated by commas until the end token. Empty text gives an empty list,
  // which as a Selector matches everything.
  Result<std::vector<Requirement>> Parse() {
    std::vector<Requirement> reqs;
    while (true) {
      auto [tok, lit] = Lookahead(true);
      switch (tok) {
        case Token::kIdentifier:
        case Token::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r) return Fail(fmt::format("unable to parse requirement: {}", r.error().Message()));
          reqs.push_back(std::move(*r));
          auto [t, l] = Consume(true);
          if (t == Token::kEnd) return reqs;
          if (t != Token::kComma) return Fail(fmt::format("found '{}', expected: ',' or 'end of string'", l));
          // Checked before looping, because the kEnd case at the top of the loop would otherwise
          // accept a trailing comma: "a," must fail while "" is valid.
          auto [t2, l2] = Lookahead(true);
          if (t2 != Token::kIdentifier && t2 != Token::kDoesNotExist) {
            return Fail(fmt::format("found '{}', expected: identifier after ','", l2));
          }
          break;
        }
        case Token::kEnd:
          return reqs;
        default:
          return Fail(fmt::format("found '{}', expected: !, identifier, or 'end of string'", lit));
      }
    }
  }

 private:
  // In a values context the keywords "in" and "notin" are ordinary identifiers.
  std::pair<Token, std::string> Lookahead(bool values) const {
    const Item& it = items_[pos_];
    Token tok = it.tok;
    if (values && (tok == Token::kIn || tok == Token::kNotIn)) tok = Token::kIdentifier;
    return {tok, it.literal};
  }
  std::pair<Token, std::string> Consume(bool values) {
    auto r = Lookahead(values);
    // Lex puts kEnd last, so holding the position there keeps items_[pos_] valid however often
    // Consume is called at the end.
    if (pos_ + 1 < items_.size()) ++pos_;  // the end token stays current
    return r;
  }

  // Handles one requirement and leaves the comma or end token after it for Parse. Keywords count
  // as identifiers where a key or value is expected but not where the operator is, so "in in (in)"
  // reads as key "in", operator in, value "in".
  Result<Requirement> ParseRequirement() {
    std::optional<Operator> op;
    auto [tok, lit] = Consume(true);
    if (tok == Token::kDoesNotExist) {
      op = Operator::kDoesNotExist;
      std::tie(tok, lit) = Consume(true);
    }
    if (tok != Token::kIdentifier) return Fail(fmt::format("found '{}', expected: identifier", lit));
    // Make checks the key again, but testing it here reports a bad key before any error in the
    // operator or values that follow.
    if (auto err = ValidateKey(lit)) return Fail(*err);
    std::string key = lit;
    // A key followed directly by a comma or the end is an existence test, unless a leading '!' has
    // already set the operator to kDoesNotExist.
    if (auto [t, l] = Lookahead(true); t == Token::kEnd || t == Token::kComma) {
      if (!op) op = Operator::kExists;
    }
    // For "!a=1" this returns the requirement "!a" with the '=' still unread, and Parse then
    // rejects that '=' because it expects a comma or the end.
    if (op == Operator::kExists || op == Operator::kDoesNotExist) return Requirement::Make(key, *op, {});

    // Passing false keeps "in" and "notin" as operator tokens here; with true they would turn into
    // identifiers and fall into the default case.
    auto [otok, olit] = Consume(false);
    switch (otok) {
      case Token::kIn:
        op = Operator::kIn;
        break;
      case Token::kEquals:
        op = Operator::kEquals;
        break;
      case Token::kDoubleEquals:
        op = Operator::kDoubleEquals;
        break;
      case Token::kGreaterThan:
        op = Operator::kGreaterThan;
        break;
      case Token::kLessThan:
        op = Operator::kLessThan;
        break;
      case Token::kNotIn:
        op = Operator::kNotIn;
        break;
      case Token::kNotEquals:
        op = Operator::kNotEquals;
        break;
      default:
        return Fail(fmt::format("found '{}', expected: in, notin, =, ==, !=, gt, lt", olit));
    }
    Result<std::set<std::string>> values = (*op == Operator::kIn || *op == Operator::kNotIn) ? ParseValues()
                                                                                           : ParseExactValue();
    if (!values) return Fail(values.error());
    return Requirement::Make(key, *op, std::vector<std::string>(values->begin(), values->end()));
  }

  // Reads the parenthesised list of in and notin, including both parentheses. "()" yields a set
  // holding the empty value, not an empty set, so it passes the check in Make that requires at
  // least one value.
  Result<std::set<std::string>> ParseValues() {
    auto [tok, lit] = Consume(true);
    if (tok != Token::kOpenPar) return Fail(fmt::format("found '{}' expected: '('", lit));
    std::tie(tok, lit) = Lookahead(true);
    switch (tok) {
      case Token::kIdentifier:
      case Token::kComma: {
        auto s = ParseIdentifiersList();
        if (!s) return s;
        if (Consume(true).first != Token::kClosedPar) return Fail(fmt::format("found '{}', expected: ')'", lit));
        return s;
      }
      case Token::kClosedPar:
        Consume(true);
        return std::set<std::string>{""};
      default:
        return Fail(fmt::format("found '{}', expected: ',', ')' or identifier", lit));
    }
  }

  // Empty places in a list ("(,a)", "(a,,b)", "(a,)") stand for the empty value.
  Result<std::set<std::string>> ParseIdentifiersList() {
    std::set<std::string> s;
    while (true) {
      auto [tok, lit] = Consume(true);
      switch (tok) {
        case Token::kIdentifier: {
          s.insert(lit);
          auto [t2, l2] = Lookahead(true);
          // This continues the while loop, leaving the comma to be consumed by the next round,
          // where the kComma case decides whether an empty place follows.
          if (t2 == Token::kComma) continue;
          if (t2 == Token::kClosedPar) return s;
          return Fail(fmt::format("found '{}', expected: ',' or ')'", l2));
        }
        case Token::kComma: {
          // The set is empty only if the list began with a comma, so "(,a)" gets the empty value
          // first and ends as "" and "a".
          if (s.empty()) s.insert("");
          auto [t2, l2] = Lookahead(true);
          if (t2 == Token::kClosedPar) {
            s.insert("");
            return s;
          }
          // Two commas in a row enclose an empty place. For "(a,,b)" the second comma is consumed
          // here and "" is added, so the next round starts at "b" and the set becomes "", "a",
          // "b".
          if (t2 == Token::kComma) {
            Consume(true);
            s.insert("");
          }
          break;
        }
        default:
          return Fail(fmt::format("found '{}', expected: ',', or identifier", lit));
      }
    }
  }

  // A missing value means the empty string, so "a=" and "a=,b" both compare a with "". The comma
  // or end token is only looked at, since Parse still needs it.
  Result<std::set<std::string>> ParseExactValue() {
    auto [t, l] = Lookahead(true);
    if (t == Token::kEnd || t == Token::kComma) return std::set<std::string>{""};
    auto [tok, lit] = Consume(true);
    if (tok == Token::kIdentifier) return std::set<std::string>{lit};
    return Fail(fmt::format("found '{}', expected: identifier", lit));
  }

  // Holds at least the closing kEnd token.
  std::vector<Item> items_;
  size_t pos_ = 0;
};

}  // namespace

// Returns one message per problem, and an empty list for a valid name. "example.com/MyName" splits
// into a prefix checked as a DNS subdomain and the name "MyName"; without a slash the whole value
// is the name.
std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      // With two slashes there is no clear split into prefix and name, so the checks of the parts
      // are skipped.
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const std::string& m : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // Runs even after the checks above have failed, so an empty name reports two messages: that it
  // is empty, and that it does not match the pattern.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // The empty value is valid and must bypass the pattern check, which rejects empty text. The
  // quoted regex is wrapped in "(...)?" to say the same.
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, std::string("(") + std::string(kQualifiedNameFmt) + ")?",
                              {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// Validates key, values and their number for the operator, gathering all errors before failing. On
// success the values are sorted and unique, which MatchesValue needs for its binary search.
Result<Requirement> Requirement::Make(std::string key, Operator op, std::vector<std::string> values) {
  std::vector<std::string> errs;
  if (auto err = ValidateKey(key)) errs.push_back(*err);
  std::sort(values.begin(), values.end());
  // Duplicates go before the counts below are checked, so kEquals with "a" and "a" passes as one
  // value.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  auto values_text = [&] { return "[" + Join(values, " ") + "]"; };
  switch (op) {
    case Operator::kIn:
    case Operator::kNotIn:
      if (values.empty()) {
        errs.push_back(Invalid("values", values_text(), "for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case Operator::kEquals:
    case Operator::kDoubleEquals:
    case Operator::kNotEquals:
      if (values.size() != 1) {
        errs.push_back(Invalid("values", values_text(), "exact-match compatibility requires one single value"));
      }
      break;
    case Operator::kExists:
    case Operator::kDoesNotExist:
      if (!values.empty()) {
        errs.push_back(Invalid("values", values_text(), "values set must be empty for exists and does not exist"));
      }
      break;
    case Operator::kGreaterThan:
    case Operator::kLessThan:
      if (values.size() != 1) {
        errs.push_back(Invalid("values", values_text(), "for 'Gt', 'Lt' operators, exactly one value is required"));
      }
      // Runs even when the number of values is wrong, so each value that is not an integer gets
      // its own message as well.
      for (size_t i = 0; i < values.size(); ++i) {
        if (!ParseInt64(values[i])) {
          errs.push_back(Invalid(fmt::format("values[{}]", i), values[i],
                                 "for 'Gt', 'Lt' operators, the value must be an integer"));
        }
      }
      break;
  }
  // Applies to all operators. The path names both index and key, as in values[0][app].
  for (size_t i = 0; i < values.size(); ++i) {
    auto verrs = IsValidLabelValue(values[i]);
    if (!verrs.empty()) errs.push_back(Invalid(fmt::format("values[{}][{}]", i, key), values[i], Join(verrs, "; ")));
  }
  // A single error is returned bare; several are joined with commas inside square brackets.
  if (errs.size() == 1) return Fail(errs.front());
  if (!errs.empty()) return Fail("[" + Join(errs, ", ") + "]");
  return Requirement(std::move(key), op, std::move(values));
}

bool Requirement::Matches(const Labels& labels) const {
  auto it = labels.find(key_);
  // A null pointer stands for a missing label, which differs from a label whose value is empty.
  if (it == labels.end()) return MatchesValue(nullptr);
  const std::string_view value = it->second;
  return MatchesValue(&value);
}

bool Requirement::MatchesSet(const LabelSet& labels) const {
  auto it = labels.find(key_);
  return MatchesValue(it == labels.end() ? nullptr : &it->second);
}

// Shared by Matches and MatchesSet. A missing label satisfies kNotIn, kNotEquals and
// kDoesNotExist, and fails the other operators.
bool Requirement::MatchesValue(const std::string_view* value) const {
  const bool has = value != nullptr;
  auto contains = [&](std::string_view v) { return std::binary_search(values_.begin(), values_.end(), v); };
  switch (op_) {
    case Operator::kIn:
    case Operator::kEquals:
    case Operator::kDoubleEquals:
      return has && contains(*value);
    case Operator::kNotIn:
    case Operator::kNotEquals:
      return !has || !contains(*value);
    case Operator::kExists:
      return has;
    case Operator::kDoesNotExist:
      return !has;
    case Operator::kGreaterThan:
    case Operator::kLessThan: {
      if (!has || values_.size() != 1) return false;
      // Compares as numbers, not text: 10 is greater than 9 although "10" sorts before "9". A
      // label value that is not an int64 does not match, whichever way the comparison goes.
      auto have = ParseInt64(*value);
      auto want = ParseInt64(values_.front());
      if (!have || !want) return false;
      return op_ == Operator::kGreaterThan ? *have > *want : *have < *want;
    }
  }
  return false;
}

// Writes the syntax that the parser reads. Empty values survive this: they sort first, so "" and
// "a" print as "(,a)", which ParseIdentifiersList turns back into the same two values.
std::string Requirement::String() const {
  std::string out;
  if (op_ == Operator::kDoesNotExist) out += "!";
  out += key_;
  switch (op_) {
    case Operator::kExists:
    case Operator::kDoesNotExist:
      return out;
    case Operator::kEquals:
      return out + "=" + Join(values_, ",");
    case Operator::kDoubleEquals:
      return out + "==" + Join(values_, ",");
    case Operator::kNotEquals:
      return out + "!=" + Join(values_, ",");
    case Operator::kGreaterThan:
      return out + ">" + Join(values_, ",");
    case Operator::kLessThan:
      return out + "<" + Join(values_, ",");
    case Operator::kIn:
      return out + " in (" + Join(values_, ",") + ")";
    case Operator::kNotIn:
      return out + " notin (" + Join(values_, ",") + ")";
  }
  return out;
}

Selector::Selector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {
  // Sorting by key makes String independent of the order of different keys: "b,a" prints as "a,b".
  // The sort is stable, so requirements on the same key keep their given order.
  std::stable_sort(requirements_.begin(), requirements_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.Key() < b.Key(); });
}

bool Selector::Matches(const Labels& labels) const {
  // With no requirements this is true, so an empty selector matches any labels.
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

std::string Selector::String() const {
  std::vector<std::string> parts;
  parts.reserve(requirements_.size());
  for (const Requirement& r : requirements_) parts.push_back(r.String());
  return Join(parts, ",");
}

Result<Selector> ParseSelector(std::string_view text) {
  auto reqs = Parser(text).Parse();
  if (!reqs) return Fail(reqs.error());
  return Selector(std::move(*reqs));
}

// Builds one kEquals requirement per label and stops at the first invalid pair. An empty set gives
// a selector that matches everything.
Result<Selector> SelectorFromSet(const Labels& set) {
  std::vector<Requirement> reqs;
  reqs.reserve(set.size());
  for (const auto& [k, v] : set) {
    auto r = Requirement::Make(k, Operator::kEquals, {v});
    if (!r) return Fail(r.error());
    reqs.push_back(std::move(*r));
  }
  return Selector(std::move(reqs));
}

namespace {

// Copies bytes instead of writing through a uint32_t pointer, which would break aliasing and
// possibly alignment rules. The number is stored in the byte order of the host.
void PutU32(std::string& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

uint32_t GetU32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The buffer of a LabelSet over entries sorted by key without duplicates.
template <typename Entries>
std::string PackLabels(const Entries& entries) {
  // No entries means an empty buffer without even a count, a case that size() tests for before
  // reading.
  if (entries.empty()) return {};
  size_t bytes = 0;
  for (const auto& [k, v] : entries) bytes += k.size() + v.size();
  // The table holds the count and then a key length and a value length per entry; the text follows
  // without separators. For a=1 and bc=2 it takes 4 * (1 + 4) = 20 bytes, holding 2, 1, 1, 2, 1,
  // and the text "a1bc2" brings the buffer to 25.
  const size_t table = sizeof(uint32_t) * (1 + 2 * entries.size());
  std::string out;
  // Reserving the full size first keeps the appends below from reallocating.
  out.reserve(table + bytes);
  out.resize(table);
  PutU32(out, 0, static_cast<uint32_t>(entries.size()));
  size_t at = sizeof(uint32_t);
  for (const auto& [k, v] : entries) {
    PutU32(out, at, static_cast<uint32_t>(k.size()));
    PutU32(out, at + sizeof(uint32_t), static_cast<uint32_t>(v.size()));
    at += 2 * sizeof(uint32_t);
    out.append(k);
    out.append(v);
  }
  return out;
}

}  // namespace

// Fills entry_ with views into the buffer for the current index. With a=1 and bc=2, index 1 finds
// its lengths at byte 12, and with offset_ at 22 it yields "bc" and "2".
void LabelSet::const_iterator::Load() {
  // At the end position there are no lengths to read, so entry_ is left as it was.
  if (index_ >= count_) return;
  const char* lengths = data_ + sizeof(uint32_t) * (1 + 2 * static_cast<size_t>(index_));
  const uint32_t key_size = GetU32(lengths);
  const uint32_t value_size = GetU32(lengths + sizeof(uint32_t));
  entry_ = {std::string_view(data_ + offset_, key_size), std::string_view(data_ + offset_ + key_size, value_size)};
}

LabelSet::LabelSet(const Labels& labels) : data_(PackLabels(labels)) {}

namespace {

using Entry = LabelSet::value_type;
// Up to this many entries are sorted on the stack, by insertion; more go through stable_sort.
constexpr size_t kSortedInPlace = 16;

// Sorts by key, keeping the first of equal keys, and returns the end of what is kept. Stable.
template <typename It>
It SortUnique(It first, It last) {
  const auto by_key = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (static_cast<size_t>(last - first) <= kSortedInPlace) {
    // An insertion sort in place: std::stable_sort would ask for a buffer for a handful.
    for (It i = first; i != last; ++i) {
      // The comparison is strict, so an entry does not move past one with an equal key and the
      // earlier one stays in front. From b=1, a=2, b=3 this gives a=2, b=1, b=3, and std::unique
      // then keeps b=1.
      Entry e = *i;
      It j = i;
      for (; j != first && by_key(e, *(j - 1)); --j) *j = *(j - 1);
      *j = e;
    }
  } else {
    std::stable_sort(first, last, by_key);
  }
  return std::unique(first, last, [](const Entry& a, const Entry& b) { return a.first == b.first; });
}

}  // namespace

// Accepts entries in any order and leaves the caller's vector unchanged. When a key repeats, its
// first entry wins.
LabelSet::LabelSet(const std::vector<value_type>& entries) {
  // Labels read from a written object are usually in key order already: packed as they stand.
  if (std::adjacent_find(entries.begin(), entries.end(),
                         [](const value_type& a, const value_type& b) { return a.first >= b.first; }) ==
      entries.end()) {
    data_ = PackLabels(entries);
    return;
  }
  // Sorting in a fixed array on the stack spares small sets the heap copy of the entries that the
  // larger case makes.
  if (entries.size() <= kSortedInPlace) {
    std::array<value_type, kSortedInPlace> sorted;
    std::copy(entries.begin(), entries.end(), sorted.begin());
    const auto last = SortUnique(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(entries.size()));
    data_ = PackLabels(std::span<const value_type>(sorted.begin(), last));
    return;
  }
  *this = LabelSet(std::vector<value_type>(entries));
}

LabelSet::LabelSet(std::vector<value_type>&& entries) {
  // Sorts in the caller's vector, which is therefore reordered and may be shortened. The packed
  // buffer holds its own copy of the text.
  entries.erase(SortUnique(entries.begin(), entries.end()), entries.end());
  data_ = PackLabels(entries);
}

size_t LabelSet::size() const { return data_.empty() ? 0 : GetU32(data_.data()); }

LabelSet::const_iterator LabelSet::begin() const {
  const uint32_t n = static_cast<uint32_t>(size());
  // The first key starts right after the length table, so the offset is the size of the table: 20
  // for two entries.
  return const_iterator(data_.data(), n, 0, sizeof(uint32_t) * (1 + 2 * static_cast<size_t>(n)));
}

LabelSet::const_iterator LabelSet::end() const {
  const uint32_t n = static_cast<uint32_t>(size());
  return const_iterator(data_.data(), n, n, data_.size());
}

LabelSet::const_iterator LabelSet::find(std::string_view key) const {
  // Few entries, in key order: a scan that stops past the key.
  for (auto it = begin(), last = end(); it != last; ++it) {
    if (it->first == key) return it;
    // Keys are in ascending order, so once a larger one appears the key cannot follow.
    if (it->first > key) break;
  }
  return end();
}

// Throws std::out_of_range when the key is missing. The returned view points into the buffer of
// this set and is valid only as long as that buffer is.
std::string_view LabelSet::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range(fmt::format("no label {}", key));
  return it->second;
}

bool operator==(const LabelSet& a, const Labels& b) {
  // Sizes are compared first because this form of std::equal does not check the end of b. The
  // entries are compared pairwise, which relies on both sides iterating in the same key order.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second == y.second;
         });
}

}  // namespace velka::kube
