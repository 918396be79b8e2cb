/*
 * Builds chains of immutable, shared error nodes. Wrap puts the cause's text into the new message
 * and also links its node, so Code and Is can follow the links from the outermost error inwards.
 */
#include "shared/base/error.h"

namespace velka {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0, nullptr, nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0, nullptr, nullptr})) {}

int Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code != 0) return n->code;
  }
  return 0;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  // Shares the existing node instead of copying it, which lets Is recognise a sentinel by
  // identity.
  return Error(node_->cause);
}

Error Wrap(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.Message()), cause);
}

bool Is(const Error& err, const Error& target) {
  std::optional<Error> cur = err;
  while (cur) {
    if (cur->SameAs(target)) return true;
    cur = cur->Cause();
  }
  return false;
}

}  // namespace velka
