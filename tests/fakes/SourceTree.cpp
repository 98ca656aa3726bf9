/*
 * Expands the build's ORV_SOURCE_RESOURCES_DIR; the source root is that folder's parent.
 */
#include "fakes/SourceTree.h"

namespace orv::fakes {

std::filesystem::path sourceResourcesDir() { return ORV_SOURCE_RESOURCES_DIR; }

std::filesystem::path sourceRoot() { return sourceResourcesDir().parent_path(); }

}  // namespace orv::fakes
