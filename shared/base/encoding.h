#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace velka {

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Strict standard base64: padding required, no characters outside the alphabet, no line breaks.
Result<std::string> Base64Decode(std::string_view text);

// A random (version 4) UUID in lower case.
std::string NewUUID();

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view data);

}  // namespace velka
