#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedded_file.h"
#include "shared/base/error.h"

namespace velka::docs {

// The instance name under which the REST API's document is registered.
inline constexpr std::string_view kInstanceName = "swagger";

// A registered API description: the fields that its OpenAPI document template fills in.
//
// The template is JSON with actions between the delimiters: {{.Version}}, {{.Host}},
// {{.BasePath}}, {{.Title}} and {{.Description}} insert the field as the contents of a JSON
// string (escaped, without quotes); {{marshal .Schemes}} inserts the schemes as a JSON array.
struct SwaggerSpec {
  std::string version;
  std::string host;
  std::string basePath;
  std::vector<std::string> schemes;
  std::string title;
  std::string description;
  std::string infoInstanceName;
  std::string_view swaggerTemplate;  // points at static storage
  std::string leftDelim = "{{";
  std::string rightDelim = "}}";
};

// The template filled with the spec's fields; an unknown or unclosed action is an error.
Result<std::string> ReadDoc(const SwaggerSpec& spec);

// Registers a description under its instance name; a name can be registered once.
Status Register(SwaggerSpec spec);
// The document of a registered instance, rendered with its current fields.
Result<std::string> ReadDoc(std::string_view instance);
// Changes the fields of a registered instance (under the registry's lock).
Status Update(std::string_view instance, const std::function<void(SwaggerSpec&)>& change);
// A copy of a registered instance's fields.
Result<SwaggerSpec> Lookup(std::string_view instance);

// The REST API's description as it is registered when the process starts: instance
// "swagger", version "1.0", no host, base path "/", no schemes, the API's title and
// description, and the embedded document template.
SwaggerSpec NewSwaggerInfo();

// The files of the documentation page (our index.html and initializer, and the Swagger UI
// assets when they were available at build time), sorted by name.
std::span<const embed::File> SwaggerUIPageFiles();
// Whether the Swagger UI assets are built into this program.
bool SwaggerUIAvailable();
// The names of the Swagger UI assets that the page loads, built in or not.
std::span<const std::string_view> SwaggerUIAssetNames();

}  // namespace velka::docs
