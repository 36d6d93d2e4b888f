# uninstall.cmake: removes what the last `cmake --install` of a build tree put in place, as
# its install manifest lists it (cmake -DMANIFEST=FILE -P uninstall.cmake). Folders are
# left, since others may have been there before, except the header folder that is named
# after the library and only it uses.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: no install manifest (${MANIFEST}): nothing was installed from this build tree")
endif()
file(STRINGS "${MANIFEST}" installed)
set(own_folders)
foreach(path IN LISTS installed)
  # A symbolic link whose target went first still has to go.
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Already gone: ${path}")
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  get_filename_component(folder_name "${folder}" NAME)
  if(folder_name STREQUAL "ryx-reader")
    list(APPEND own_folders "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES own_folders)
# rmdir removes a folder only when it is empty: whatever else was put there stays.
foreach(folder IN LISTS own_folders)
  if(IS_DIRECTORY "${folder}")
    execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE kept ERROR_QUIET)
    if(kept EQUAL 0)
      message(STATUS "Removing: ${folder}")
    endif()
  endif()
endforeach()
