#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qpf::marshal {

// RFC 4648 base64 with the standard alphabet and "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Decodes canonical base64 only (length a multiple of four, canonical
// padding, unused bits zero); the error describes the fault.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace qpf::marshal
