#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace velka {

// An error value: a message, an optional cause and, where its maker knows more than the text,
// a code and a typed detail. Copies share identity, so a sentinel declared once can be
// recognised with Is() through any number of wraps.
class Error {
 public:
  // An error with this full message and no cause.
  explicit Error(std::string message);
  // An error with this full message that keeps `cause` for Is().
  Error(std::string message, const Error& cause);

  // An error carrying `code` and `detail`, read back with Code() and Find<T>() through any
  // number of wraps, so callers classify it without reading its text.
  template <typename T>
  static Error WithDetail(std::string message, int code, T detail) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->code = code;
    node->detail = std::make_shared<const T>(std::move(detail));
    node->detail_type = &typeid(T);
    return Error(std::shared_ptr<const Node>(std::move(node)));
  }

  // The code of the first error in the chain that has one; 0 when none has.
  int Code() const;
  // The detail of type T of the first error in the chain that carries one; null when none does.
  template <typename T>
  const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->detail_type != nullptr && *n->detail_type == typeid(T)) return static_cast<const T*>(n->detail.get());
    }
    return nullptr;
  }

  // The full text, causes included ("failed to connect: connection refused").
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  // The wrapped error, when there is one.
  std::optional<Error> Cause() const;

  // True when both handles are the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int code = 0;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the cause for Is().
Error Wrap(const Error& cause, std::string_view context);

// True when `err` or any error in its cause chain is `target` itself.
bool Is(const Error& err, const Error& target);

// An error formatted with fmt syntax and no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace velka

template <>
struct fmt::formatter<velka::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velka::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
