#pragma once

#include <filesystem>

namespace orv::fakes {

// The source tree the tests were built from: its resources folder, and its root (peers'
// scripts live under tests/peers/). Only SourceTree.cpp sees the absolute path, so the
// compiler cache still matches every other test file across clones.
std::filesystem::path sourceResourcesDir();
std::filesystem::path sourceRoot();

}  // namespace orv::fakes
