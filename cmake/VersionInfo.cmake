# tessaroll_version_info(<target> <description>): gives the Windows program <target> a version
# resource (product, version from the project's, description, company), so that Explorer's
# Details show what the file is.
function(tessaroll_version_info target description)
  set(TESSAROLL_VERSION_NAME ${target})
  set(TESSAROLL_VERSION_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
