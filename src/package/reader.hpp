#pragma once

// The two halves of parse_package (package.hpp). A quick scanner takes the
// texts that are valid packages in the common forms; everything else, every
// fault included, is read again by the full reader, whose messages and
// positions are the reader's. Both give the same records for any text the
// quick one takes.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "package/package.hpp"

namespace qpf::package {

// The package of `text` when it is a valid package that the scanner reads
// itself: strict JSON as the JSON library accepts it, strings without \u
// escapes, ignored members nested at most kQuickNestingLimit deep. nullopt
// for anything else, which says nothing about whether the text is valid.
inline constexpr int kQuickNestingLimit = 256;
[[nodiscard]] std::optional<Package> scan_package(std::string_view text);

// The full reader: any text, with the reader's message and position for
// every fault.
[[nodiscard]] Result<Package> read_package_fully(std::string_view text);

}  // namespace qpf::package
