#include "proxy/server/http/swagger.h"

namespace velka::http {

void PrepareAPIDocument() {}

HandlerFunc SwaggerHandler() {
  return [](RequestContext& c) { c.String(404, "Not Found"); };
}

}  // namespace velka::http
