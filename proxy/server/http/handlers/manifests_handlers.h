#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "shared/http/context.h"

namespace velka::manager {
class ManagerInterface;
}

// The agent installation manifests: a profile's files joined into one YAML text, optionally
// filtered and with ${NAME} placeholders filled from the query.
namespace velka::http::handlers {

// GET /manifests/agent (no token needed).
class ManifestsHandlers {
 public:
  explicit ManifestsHandlers(manager::ManagerInterface* manager) : manager(manager) {}

  void HandleAgentManifests(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not used by this endpoint; kept like every record
};
ManifestsHandlers NewManifestsHandlers(manager::ManagerInterface* manager);

// The joined manifests of "argo-basic" or "argo-with-root", only the files named by the include
// list (base names without extension, any case) when it is not empty.
Result<std::string> readAgentProfile(const std::string& profile, const std::vector<std::string>& include);

// The text with every ${NAME} replaced by its value (nothing when it has none), and the names
// that had none, sorted and each once. Inserted values are not searched again.
std::pair<std::string, std::vector<std::string>> substitutePlaceholders(
    std::string_view text, const std::map<std::string, std::string, std::less<>>& values);

// The texts joined by "\n---\n", trimmed of white space, with one closing "\n".
std::string joinYAMLs(const std::vector<std::string>& texts);

}  // namespace velka::http::handlers
