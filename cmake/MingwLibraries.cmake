# The libraries of the Windows build (codecs, block maps): static archives that scripts/mingw-deps.sh builds
# from Debian's source packages into TESSAROLL_MINGW_PREFIX. They get the names that pkg-config
# gives them on Linux, so the targets that use them read the same on both systems.
include_guard(GLOBAL)

function(tessaroll_mingw_library target file)
  cmake_parse_arguments(L "" "" "DEFINES;DEPENDS" ${ARGN})
  find_library(lib_${file} NAMES ${file} PATHS ${TESSAROLL_MINGW_PREFIX}/lib NO_DEFAULT_PATH
               REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${lib_${file}}
    INTERFACE_INCLUDE_DIRECTORIES ${TESSAROLL_MINGW_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${L_DEPENDS}")
endfunction()

if(NOT EXISTS ${TESSAROLL_MINGW_PREFIX}/include/zlib.h)
  message(FATAL_ERROR "No codec libraries for Windows in ${TESSAROLL_MINGW_PREFIX}: "
                      "run scripts/mingw-deps.sh (make windows does)")
endif()

tessaroll_mingw_library(tessaroll::zlib z)
tessaroll_mingw_library(tessaroll::bzip2 bz2)
tessaroll_mingw_library(PkgConfig::LZMA lzma DEFINES LZMA_API_STATIC)
tessaroll_mingw_library(PkgConfig::XXHASH xxhash)
# libzip's random numbers come from the system's crypto API.
tessaroll_mingw_library(PkgConfig::LIBZIP zip DEFINES ZIP_STATIC
  DEPENDS "tessaroll::zlib;tessaroll::bzip2;PkgConfig::LZMA;advapi32;bcrypt")

# libxml2 keeps its headers in a folder of their own.
tessaroll_mingw_library(PkgConfig::LIBXML2 xml2 DEFINES LIBXML_STATIC DEPENDS ws2_32)
set_property(TARGET PkgConfig::LIBXML2 APPEND PROPERTY
  INTERFACE_INCLUDE_DIRECTORIES ${TESSAROLL_MINGW_PREFIX}/include/libxml2)

# Header-only libraries, copied into the prefix from the build machine's Debian packages.
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TESSAROLL_MINGW_PREFIX}/include)
