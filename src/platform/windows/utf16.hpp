#pragma once

// UTF-16 <-> UTF-8 conversions of the platform layer. Windows hands out
// arguments, paths and system messages as UTF-16, which may hold lone
// surrogates; these functions are portable so that they are tested on every
// system.

#include <optional>
#include <string>
#include <string_view>

namespace qpf::platform::detail {

// The UTF-8 form of `utf16`, or nothing when it holds a lone surrogate.
[[nodiscard]] std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);

// The UTF-8 form of `utf16`, each lone surrogate replaced by U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// The UTF-16 form of `utf8`, each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view utf8);

// A system message without the line break and spaces that system message
// tables append; its own text, final full stop included, is kept
// ("File not found.\r\n" -> "File not found.").
[[nodiscard]] std::string trim_system_message(std::string message);

}  // namespace qpf::platform::detail
