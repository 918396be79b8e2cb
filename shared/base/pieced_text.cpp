/*
 * Sizes and joins the pieces, measuring the total first so that joining allocates at most once.
 */
#include "shared/base/pieced_text.h"

namespace velka {

size_t PiecedText::Size() const {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

std::string PiecedText::Join() const {
  std::string out;
  out.reserve(Size());
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace velka
