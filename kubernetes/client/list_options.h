#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velka::kclient {

// The list query as it travels from the list endpoints through the resource providers to the
// informer, agent list and lister calls.
struct ListOptions {
  // Empty: every namespace.
  std::string Namespace;
  // Page size: in the proxy's own paging 0 or less means no limit; a live list passes it on.
  int64_t Limit = 0;
  // The previous page's token; empty for the first page.
  std::string Continue;
  // A label selector; empty for none.
  std::string LabelSelector;

  // {"namespace","limit","continue","labelSelector"}, for the log.
  nlohmann::ordered_json ToJson() const;
};

}  // namespace velka::kclient
