#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace velka {

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
// Strict standard base64: padding required, no characters outside the alphabet, no line breaks.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe base64 without padding ("-" and "_" for "+" and "/"), as tokens carry it.
std::string Base64URLEncode(std::string_view data);
// Strict unpadded URL-safe base64: padding and standard-alphabet characters are refused.
Result<std::string> Base64URLDecode(std::string_view text);

// A random (version 4) UUID in lower case.
std::string NewUUID();

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view data);

// Double-quoted text with escapes as error texts quote values: quotes, backslashes and
// control bytes escaped, well-formed UTF-8 kept, stray bytes as \xNN.
std::string Quote(std::string_view s);

}  // namespace velka
