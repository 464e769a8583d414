# The Windows download: tessaroll-<version>-win64.zip in the build tree, holding the programs, a
# short README for Windows, the full manual (the project's README) and the licence. Each program
# is checked to need no DLL beyond Windows' own, and to carry its version resource, first.
set(TESSAROLL_ZIP ${CMAKE_BINARY_DIR}/tessaroll-${PROJECT_VERSION}-win64.zip)
set(zip_programs tessaroll-cli)
if(TARGET tessaroll)
  list(PREPEND zip_programs tessaroll)
endif()
set(zip_files)
foreach(program ${zip_programs})
  list(APPEND zip_files $<TARGET_FILE:${program}>)
endforeach()
add_custom_command(
  OUTPUT ${TESSAROLL_ZIP}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-zip.sh ${TESSAROLL_ZIP} ${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR}/docs/windows/README.txt ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/LICENSE ${zip_files}
  DEPENDS ${zip_programs} ${PROJECT_SOURCE_DIR}/docs/windows/README.txt
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/scripts/windows-zip.sh
  COMMENT "Packing ${TESSAROLL_ZIP}")
add_custom_target(windows_zip ALL DEPENDS ${TESSAROLL_ZIP})
