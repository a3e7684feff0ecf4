#pragma once

// How the game names an account settings file: core_user_<account>.dat.
// Discovery's name rules and the account id of the report are built on
// these; nothing here touches a file.

#include <string_view>

namespace qpf {

inline constexpr std::string_view kAccountFilePrefix = "core_user_";
inline constexpr std::string_view kAccountFileSuffix = ".dat";

}  // namespace qpf
