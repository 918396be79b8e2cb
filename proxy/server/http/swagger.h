#pragma once

#include "shared/http/context.h"

namespace velka::http {

// Makes the registered API document name no host and no schemes, so that the documentation
// page addresses the server it was loaded from.
void PrepareAPIDocument();

// GET /swagger/*any: the API documentation. Until the document and its page are embedded,
// every name answers 404 "Not Found".
HandlerFunc SwaggerHandler();

}  // namespace velka::http
