# Read by cpack before it builds a package: a Debian package must install under /usr, and the
# window's polkit action was configured with the tree's prefix.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package must be built from a tree configured with "
                      "-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CPACK_PACKAGING_INSTALL_PREFIX}); "
                      "'make package' does that.")
endif()
