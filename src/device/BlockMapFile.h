// Block map files beside image files.
#pragma once

#include <string>

#include "blockmap/BlockMap.h"

namespace blockmap {

// Reads and parses the map file at `path`; BlockMapError when it cannot be read or used.
BlockMap ReadBlockMap(const std::string& path);

// The map that lies beside `imagePath`: IMAGE.bmap, else the name without its compression suffix
// plus .bmap (os.img.xz -> os.img.bmap). Empty when there is none.
std::string FindBlockMapBeside(const std::string& imagePath);

}  // namespace blockmap
