#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

// The agent installation manifests built into the program: a read-only tree whose paths use
// "/" and start at the directory "agent".
namespace velka::assets {

// The "file does not exist" error of a manifest path that the tree lacks.
extern const Error ErrNotExist;

// The tree's files; safe from many threads at once.
class ManifestsFS {
 public:
  // The whole content of the file; "open <path>: file does not exist" (ErrNotExist) for a path
  // the tree does not hold. The path is cleaned first ("a/./b" and "a/x/../b" read "a/b").
  Result<std::string_view> ReadFile(std::string_view path) const;
};

const ManifestsFS& Manifests();

}  // namespace velka::assets
