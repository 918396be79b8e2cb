#pragma once

#include "shared/http/context.h"

namespace velka::http {

// Empties the host and the schemes of the registered API document, so that the documentation
// page addresses the server it was loaded from.
void PrepareAPIDocument();

// GET /swagger/*any: the API documentation, served from the program's embedded files only.
// "doc.json" is the registered document; "index.html" and the page's assets are the Swagger UI
// (503 when this build has no UI assets); "" redirects to index.html; any other name is
// 404 "Not Found".
HandlerFunc SwaggerHandler();

}  // namespace velka::http
