// The route table of the REST API. Each handler record is built once here and shared by the
// requests of its routes; rows are added here as their handlers land.
#include "proxy/server/http/http_server.h"

namespace velka::http {

void HTTPServer::setupRoutes() {
  RouterGroup& api = *router;
  if (extra_routes_) extra_routes_(api);
}

}  // namespace velka::http
