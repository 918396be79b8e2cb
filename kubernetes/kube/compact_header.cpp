#include "kubernetes/kube/compact_header.h"

#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "shared/base/json.h"

namespace velka::kube {

namespace {

// Deeper documents are rare; the ordinary parse (with its own limit) handles them.
constexpr int kMaxDepth = 64;
// Objects with more members than this check for duplicates through a hash set.
constexpr size_t kLinearKeys = 16;

// What a value is to the header: nothing, or one of the members it keeps.
enum class Role { kNone, kTop, kMetadata, kString, kStringMap };

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

class Scanner {
 public:
  Scanner(std::string_view text, CompactHeader& out) : s_(text), out_(out) {}

  bool Document() {
    if (s_.empty() || s_[0] != '{') return false;
    if (!Object(1, Role::kTop, nullptr)) return false;
    return pos_ == s_.size();
  }

 private:
  // A string as the writer writes it; `plain` tells whether it holds no escape, and `view` is
  // its content.
  bool String(std::string_view& view, bool& plain) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const size_t begin = ++pos_;
    plain = true;
    while (pos_ < s_.size()) {
      pos_ += PlainStringRun(s_, pos_);
      if (pos_ == s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        view = s_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        plain = false;
        if (!Escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      if (!Utf8(c)) return false;
    }
    return false;
  }

  // An escape written the one way the writer writes it: the short forms, and \u00xx in lower
  // case for the other control characters.
  bool Escape() {
    if (pos_ + 1 >= s_.size()) return false;
    switch (s_[pos_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        return true;
      case 'u': {
        if (pos_ + 6 > s_.size() || s_[pos_ + 2] != '0' || s_[pos_ + 3] != '0') return false;
        const char hi = s_[pos_ + 4];
        const char lo = s_[pos_ + 5];
        if (hi != '0' && hi != '1') return false;
        int low;
        if (lo >= '0' && lo <= '9') {
          low = lo - '0';
        } else if (lo >= 'a' && lo <= 'f') {
          low = lo - 'a' + 10;
        } else {
          return false;
        }
        const int code = (hi - '0') * 16 + low;
        if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return false;
        pos_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence starting with the byte `c` at pos_ (no overlong forms, no
  // surrogates, nothing past U+10FFFF): the writer would replace anything else.
  bool Utf8(unsigned char c) {
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (pos_ + len > s_.size()) return false;
    const auto second = static_cast<unsigned char>(s_[pos_ + 1]);
    if (second < lo || second > hi) return false;
    for (size_t i = 2; i < len; ++i) {
      if (!Continuation(static_cast<unsigned char>(s_[pos_ + i]))) return false;
    }
    pos_ += len;
    return true;
  }

  // An integer as the writer writes it; fractions and exponents are left to the ordinary parse.
  bool Number() {
    const size_t begin = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ - begin == 2) return false;  // "-0" is written "0"
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return false;
    }
    // Past 18 digits an integer may not fit the parser's integer types.
    if (pos_ - begin > 19 || (pos_ - begin == 19 && s_[begin] != '-')) return false;
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(int depth, Role role, std::string_view* string_out) {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (role == Role::kString) {
      bool plain;
      return c == '"' && String(*string_out, plain) && plain;
    }
    if (role == Role::kStringMap || role == Role::kMetadata) {
      if (c != '{') return false;
    }
    switch (c) {
      case '{':
        return Object(depth + 1, role, nullptr);
      case '[':
        return Array(depth + 1);
      case '"': {
        std::string_view ignored;
        bool plain;
        return String(ignored, plain);
      }
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '['
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Value(depth, Role::kNone, nullptr)) return false;
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // The role of a member of an object of role `parent`, and where a string member goes.
  Role MemberRole(Role parent, std::string_view key, std::string_view*& target,
                  std::vector<std::pair<std::string_view, std::string_view>>*& map) {
    target = nullptr;
    map = nullptr;
    if (parent == Role::kTop) {
      if (key == "apiVersion") {
        target = &out_.api_version;
        return Role::kString;
      }
      if (key == "kind") {
        target = &out_.kind;
        return Role::kString;
      }
      if (key == "metadata") return Role::kMetadata;
      return Role::kNone;
    }
    if (parent == Role::kMetadata) {
      if (key == "name") target = &out_.name;
      if (key == "namespace") target = &out_.namespace_name;
      if (key == "resourceVersion") target = &out_.resource_version;
      if (key == "uid") target = &out_.uid;
      if (target != nullptr || key == "generateName") return Role::kString;
      if (key == "labels") {
        map = &out_.labels;
        return Role::kStringMap;
      }
      if (key == "annotations") {
        map = &out_.annotations;
        return Role::kStringMap;
      }
    }
    return Role::kNone;
  }

  bool Object(int depth, Role role, std::vector<std::pair<std::string_view, std::string_view>>* map) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '{'
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Every object of the document passes here: the first keys are kept on the stack, so that
    // reading a header allocates nothing for the usual object. They are left unset until used
    // (zeroing them cost more than the rest of the object), and held as pointer and length
    // apart, not as views, whose halves written one by one and read as one stall the store.
    const char* key_data[kLinearKeys];
    size_t key_size[kLinearKeys];
    size_t key_count = 0;
    std::unordered_set<std::string_view> many;
    for (;;) {
      std::string_view key;
      bool plain;
      if (!String(key, plain)) return false;
      // The escaped form is unique, so equal texts are equal names.
      if (key_count < kLinearKeys) {
        for (size_t i = 0; i < key_count; ++i) {
          if (key_size[i] == key.size() && std::memcmp(key_data[i], key.data(), key.size()) == 0) return false;
        }
        key_data[key_count] = key.data();
        key_size[key_count++] = key.size();
      } else if (many.empty()) {
        for (size_t i = 0; i < kLinearKeys; ++i) many.emplace(key_data[i], key_size[i]);
        if (!many.insert(key).second) return false;
      } else if (!many.insert(key).second) {
        return false;
      }
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      if (role == Role::kStringMap) {
        std::string_view value;
        if (!plain || !Value(depth, Role::kString, &value)) return false;
        map->emplace_back(key, value);
      } else {
        std::string_view* target = nullptr;
        std::vector<std::pair<std::string_view, std::string_view>>* member_map = nullptr;
        const Role member = MemberRole(role, key, target, member_map);
        std::string_view ignored;
        if (member == Role::kStringMap) {
          if (pos_ >= s_.size() || s_[pos_] != '{') return false;
          if (!Object(depth + 1, member, member_map)) return false;
        } else if (!Value(depth, member, target != nullptr ? target : &ignored)) {
          return false;
        }
      }
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return false;
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  CompactHeader& out_;
};

}  // namespace

bool ReadCompactHeader(std::string_view text, CompactHeader& out) {
  // Cleared member by member: a header read again for each item of a list keeps the capacity
  // of its label lists.
  out.api_version = out.kind = out.namespace_name = out.name = out.resource_version = out.uid = {};
  out.labels.clear();
  out.annotations.clear();
  Scanner scanner(text, out);
  return scanner.Document();
}

}  // namespace velka::kube
