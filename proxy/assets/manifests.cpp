#include "proxy/assets/manifests.h"

#include <vector>

#include <fmt/format.h>

#include "proxy/assets/manifest_files.h"

namespace velka::assets {

const Error ErrNotExist = Error("file does not exist");

namespace {

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".." removes the
// element before it (and none is kept above the root).
std::string Clean(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return fmt::format("{}", fmt::join(parts, "/"));
}

}  // namespace

Result<std::string_view> ManifestsFS::ReadFile(std::string_view path) const {
  const embed::File* f = embed::Find(ManifestFiles(), Clean(path));
  if (f == nullptr) return Fail(Wrap(ErrNotExist, fmt::format("open {}", path)));
  return f->data;
}

const ManifestsFS& Manifests() {
  static const ManifestsFS fs;
  return fs;
}

}  // namespace velka::assets
