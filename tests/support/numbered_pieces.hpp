#pragma once

// A data file whose every 10-byte piece names its own offset ("X000XXXXXX", "X010XXXXXX", ...), so
// that a test sees at a glance which bytes a read, a range or a short send gave back.

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace depot::testing {

// Writes `bytes` bytes (a multiple of 10, at most 1,000) of numbered pieces to `path`.
inline void writeNumberedPieces(const std::filesystem::path& path, int bytes) {
    std::ofstream data(path);
    for (int offset = 0; offset < bytes; offset += 10) {
        char piece[24];  // room for any int, though offsets stay under 1,000
        std::snprintf(piece, sizeof piece, "X%03dXXXXXX", offset);
        data << piece;
    }
}

}  // namespace depot::testing
