/*
 * Renders a list query as JSON that keeps the field order written here, empty fields included.
 */
#include "kubernetes/client/list_options.h"

#include <nlohmann/json.hpp>

namespace velka::kclient {

nlohmann::ordered_json ListOptions::ToJson() const {
  return nlohmann::ordered_json{
      {"namespace", Namespace}, {"limit", Limit}, {"continue", Continue}, {"labelSelector", LabelSelector}};
}

}  // namespace velka::kclient
