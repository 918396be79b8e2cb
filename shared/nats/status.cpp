#include "shared/nats/status.h"

#include <string>
#include <string_view>

namespace velka::nats {

Error StatusError(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The last error is kept per thread until the next failure, so it belongs to this call only
  // when it carries the same status.
  if (text != nullptr && *text != '\0' && last == status) {
    std::string_view t(text);
    // The library prefixes the place in its own sources: "(kv.c:164): invalid bucket name".
    if (!t.empty() && t.front() == '(') {
      if (auto end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
    }
    if (!t.empty()) return Error(std::string(t));
  }
  return Error(natsStatus_GetText(status));
}

}  // namespace velka::nats
