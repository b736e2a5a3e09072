#pragma once

// Where the program listens and which directory it serves.

#include <string_view>

namespace depot::app {

// The program's fixed settings; nothing changes them after start.
inline constexpr std::string_view ListenAddress = ":8080";
inline constexpr std::string_view StaticRoot = "./web";
inline constexpr std::string_view StaticPrefix = "/";

}  // namespace depot::app
