#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace velka::kube {

// The header members of an object document, as views into its text.
struct CompactHeader {
  std::string_view api_version;
  std::string_view kind;
  std::string_view namespace_name;
  std::string_view name;
  std::string_view resource_version;
  std::string_view uid;
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  std::vector<std::pair<std::string_view, std::string_view>> annotations;
};

// Reads the header of an object document in one pass, without building a tree. True only when
// `text` is a JSON object written exactly as this program writes objects (compact, members in
// their order, no duplicate member, strings escaped the one way, integers only), so that parsing
// and writing it again would give the same bytes, and when every header member is absent or a
// string without escapes (labels and annotations: objects of such strings). Otherwise false, and
// the caller parses the document the ordinary way.
bool ReadCompactHeader(std::string_view text, CompactHeader& out);

}  // namespace velka::kube
