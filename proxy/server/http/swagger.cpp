/*
 * Serves a documentation page and its JSON API document from embedded data under one wildcard
 * route. PrepareAPIDocument edits the registered document in place, and SwaggerHandler renders
 * that document anew for each doc.json request, so the edit must come first to be seen. Other
 * names are checked in a fixed order: empty name, doc.json, absent page assets, then the embedded
 * file table.
 */
#include "proxy/server/http/swagger.h"

#include <algorithm>

#include "proxy/docs/docs.h"
#include "shared/logger/logger.h"

namespace velka::http {

namespace {

std::string_view ContentTypeOf(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/octet-stream";
}

bool IsUIName(std::string_view name) {
  if (name == "index.html" || name == "swagger-initializer.js") return true;
  auto assets = docs::SwaggerUIAssetNames();
  return std::ranges::find(assets, name) != assets.end();
}

}  // namespace

void PrepareAPIDocument() {
  auto st = docs::Update(docs::kInstanceName, [](docs::SwaggerSpec& spec) {
    spec.host = "";
    spec.schemes = {};
  });
  if (!st) logger::GetLogger("proxy.server.http").Error("Failed to prepare the API document", "error", st.error());
}

HandlerFunc SwaggerHandler() {
  return [](RequestContext& c) {
    std::string any = c.Param("any");
    // A view into `any`, which must therefore live as long as `name` is used.
    std::string_view name = any;
    // Drops one slash at most: "/index.html" becomes "index.html", while "//doc.json" becomes
    // "/doc.json", which matches no name and ends as 404.
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);

    if (name.empty()) {
      // "/swagger/": the page itself.
      std::string base = c.Path();
      if (base.empty() || base.back() != '/') base.push_back('/');
      c.Redirect(301, base + "index.html");
      return;
    }
    if (name == "doc.json") {
      auto doc = docs::ReadDoc(docs::kInstanceName);
      if (!doc) {
        logger::FromContext(c.Ctx()).Error("Failed to render the API document", "error", doc.error());
        c.String(500, "Internal Server Error");
        return;
      }
      c.Data(200, "application/json; charset=utf-8", *doc);
      return;
    }
    // Has to come before the lookup, which would answer a missing asset with 404. Names unknown to
    // the page skip this branch and get their 404 even in a build without assets.
    if (IsUIName(name) && !docs::SwaggerUIAvailable()) {
      c.String(503,
               "The documentation page is not built into this program (its Swagger UI assets were missing "
               "at build time); the API document is served at doc.json.");
      return;
    }
    const embed::File* file = embed::Find(docs::SwaggerUIPageFiles(), name);
    if (!file) {
      c.String(404, "Not Found");
      return;
    }
    c.Data(200, ContentTypeOf(name), file->data);
  };
}

}  // namespace velka::http
