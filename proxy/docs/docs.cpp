/*
 * Keeps API descriptions in one process-wide table and renders a description's document template
 * into JSON text. A description enters the table once under its instance name; after that it can
 * be copied out or changed in place, both under one mutex. Reading a document by name copies the
 * description first and renders the copy, so rendering runs without the lock. The built-in
 * description is entered during static initialisation, and the last functions give access to the
 * embedded documentation page files.
 */
#include "proxy/docs/docs.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "proxy/docs/swagger_ui_files.h"
#include "proxy/docs/template_files.h"
#include "shared/base/json.h"

namespace velka::docs {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The contents of a JSON string holding `text`, without the quotes.
std::string JsonStringContents(const std::string& text) {
  std::string quoted = DumpJson(Json(text));
  // For the text a"b the dump is "a\"b" with 6 characters; dropping the first and last leaves the
  // 4 characters a\"b, ready to stand between the template's own quotes.
  return quoted.substr(1, quoted.size() - 2);
}

Result<std::string> RenderAction(std::string_view action, const SwaggerSpec& spec) {
  action = Trim(action);
  if (action == ".Version") return JsonStringContents(spec.version);
  if (action == ".Host") return JsonStringContents(spec.host);
  if (action == ".BasePath") return JsonStringContents(spec.basePath);
  if (action == ".Title") return JsonStringContents(spec.title);
  if (action == ".Description") return JsonStringContents(spec.description);
  // The rest after the 7 letters of "marshal" is trimmed again, so extra blanks before .Schemes do
  // no harm; with another field the action falls through to the error.
  if (action.starts_with("marshal") && Trim(action.substr(7)) == ".Schemes") {
    Json schemes = Json::array();
    for (const auto& s : spec.schemes) schemes.push_back(s);
    return DumpJson(schemes);
  }
  return Fail(Errorf("unknown template action \"{}\"", action));
}

class Registry {
 public:
  Status Register(SwaggerSpec spec) {
    std::lock_guard lk(mu_);
    // Check and insertion share one lock, so two threads registering the same name cannot both
    // succeed.
    if (specs_.contains(spec.infoInstanceName)) {
      return Fail(Errorf("API description \"{}\" is already registered", spec.infoInstanceName));
    }
    std::string name = spec.infoInstanceName;
    specs_.emplace(std::move(name), std::move(spec));
    return Ok();
  }

  Result<SwaggerSpec> Lookup(std::string_view instance) {
    std::lock_guard lk(mu_);
    auto it = specs_.find(instance);
    if (it == specs_.end()) return Fail(Errorf("no API description registered as \"{}\"", instance));
    return it->second;
  }

  // The callback edits the stored entry while mu_ is held, and mu_ is not recursive, so the
  // callback must not call back into the registry.
  Status Update(std::string_view instance, const std::function<void(SwaggerSpec&)>& change) {
    std::lock_guard lk(mu_);
    auto it = specs_.find(instance);
    if (it == specs_.end()) return Fail(Errorf("no API description registered as \"{}\"", instance));
    change(it->second);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, SwaggerSpec, std::less<>> specs_;
};

// The table is built on the first call, so a static initialiser can use it whatever the
// initialisation order.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The REST API's description is registered when the process is initialised, before main.
const bool kSwaggerRegistered = [] {
  auto st = TheRegistry().Register(NewSwaggerInfo());
  return st.has_value();
}();

constexpr std::array<std::string_view, 6> kUIAssets = {
    "swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
    "index.css",      "favicon-32x32.png",    "favicon-16x16.png",
};

}  // namespace

Result<std::string> ReadDoc(const SwaggerSpec& spec) {
  // An empty delimiter would match at once in any text, and plain text would be read as an action.
  if (spec.leftDelim.empty() || spec.rightDelim.empty()) return Fail("template delimiters must not be empty");
  std::string_view rest = spec.swaggerTemplate;
  std::string out;
  out.reserve(rest.size());
  while (true) {
    // With {"v":"{{.Version}}"}, open is 6 and close is 8, which cuts out .Version. The inserted
    // text goes straight to out and is not scanned for delimiters again.
    size_t open = rest.find(spec.leftDelim);
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + spec.leftDelim.size());
    size_t close = rest.find(spec.rightDelim);
    if (close == std::string_view::npos) return Fail("unclosed template action");
    auto text = RenderAction(rest.substr(0, close), spec);
    if (!text) return Fail(text.error());
    out.append(*text);
    rest.remove_prefix(close + spec.rightDelim.size());
  }
}

Status Register(SwaggerSpec spec) { return TheRegistry().Register(std::move(spec)); }

Result<std::string> ReadDoc(std::string_view instance) {
  auto spec = TheRegistry().Lookup(instance);
  if (!spec) return Fail(spec.error());
  return ReadDoc(*spec);
}

Status Update(std::string_view instance, const std::function<void(SwaggerSpec&)>& change) {
  return TheRegistry().Update(instance, change);
}

Result<SwaggerSpec> Lookup(std::string_view instance) { return TheRegistry().Lookup(instance); }

SwaggerSpec NewSwaggerInfo() {
  SwaggerSpec spec;
  spec.version = "1.0";
  spec.host = "";
  spec.basePath = "/";
  spec.schemes = {};
  spec.title = "Vantorel K8s Proxy API";
  spec.description = "API Server for Vantorel Kubernetes Proxy";
  spec.infoInstanceName = std::string(kInstanceName);
  const embed::File* doc = embed::Find(TemplateFiles(), "swagger.json");
  // Without an embedded template the view is empty, and rendering then yields an empty text rather
  // than an error.
  spec.swaggerTemplate = doc ? doc->data : std::string_view();
  return spec;
}

std::span<const embed::File> SwaggerUIPageFiles() { return SwaggerUIFiles(); }

bool SwaggerUIAvailable() {
  return std::ranges::all_of(kUIAssets, [](std::string_view name) { return embed::Find(SwaggerUIFiles(), name); });
}

std::span<const std::string_view> SwaggerUIAssetNames() { return kUIAssets; }

}  // namespace velka::docs
