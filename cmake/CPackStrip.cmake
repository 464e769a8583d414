# Run by cpack on the staged files before it packs them. CPack's own stripping keeps the
# compiler's .comment section; Debian strips it from the programs it ships (lintian notes it).
file(GLOB staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program ${staged})
  execute_process(COMMAND ${CPACK_TESSAROLL_STRIP} --remove-section=.comment --remove-section=.note
                          ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not strip ${program}")
  endif()
endforeach()
