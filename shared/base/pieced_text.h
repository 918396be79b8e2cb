#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velka {

// A text made of pieces that something else owns, in order: a large answer assembled from stored
// texts can be written as it stands, without copying each piece into one buffer. `owner` keeps
// the pieces alive as long as the text is.
struct PiecedText {
  std::vector<std::string_view> pieces;
  std::shared_ptr<const void> owner;

  size_t Size() const;
  // The pieces as one text.
  std::string Join() const;
};

}  // namespace velka
