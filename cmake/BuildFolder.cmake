# `make clean` (scripts/remove-builds) removes a build folder only where
# everything in it is the build's: where the folder's first configure found
# it new or empty. That configure leaves the note below; a folder that held
# other files then (sources, other work) gets none, and `make clean` leaves
# it alone whatever path names it. Included first thing, before anything
# else is written there.
set(ORBIN_BUILD_FOLDER_NOTE "${CMAKE_BINARY_DIR}/.made-for-a-build")
set(noted "")
if(EXISTS "${ORBIN_BUILD_FOLDER_NOTE}")
  file(STRINGS "${ORBIN_BUILD_FOLDER_NOTE}" noted REGEX "^folder: ")
endif()
# A note written for another folder (copied here by hand, or with a build)
# is one of the files this folder held.
if(NOT noted STREQUAL "folder: ${CMAKE_BINARY_DIR}")
  # The folder's path is a pattern here: escaped, or "src [v2]" would list
  # "src v" and "src 2", and a folder of files would be taken for an empty
  # one. A glob that cannot find the folder itself (a folder above it that
  # this user may pass through but not list) can tell nothing.
  include("${CMAKE_CURRENT_LIST_DIR}/GlobEscape.cmake")
  glob_escape(pattern "${CMAKE_BINARY_DIR}")
  file(GLOB listable LIST_DIRECTORIES true "${pattern}")
  file(GLOB held LIST_DIRECTORIES true RELATIVE "${CMAKE_BINARY_DIR}"
       "${pattern}/*" "${pattern}/.*")
  # What CMake itself made before reading this file (a cache where an earlier
  # first configure stopped on an error).
  list(REMOVE_ITEM held CMakeFiles CMakeCache.txt)
  if(listable AND held STREQUAL "")
    file(WRITE "${ORBIN_BUILD_FOLDER_NOTE}"
         "This folder was empty when first configured: all it holds is the build's, "
         "and `make clean` may remove it.\n"
         # Which folder: a copy of this note, or of the whole folder, elsewhere
         # notes nothing there.
         "folder: ${CMAKE_BINARY_DIR}\n")
  else()
    # Said once as a warning, on the first configure; later ones (of such a
    # folder, or of one configured before folders were noted) say it quietly,
    # with the command that removes a folder all build. On the first, the
    # folder held other files: no command that removes it is offered.
    set(level WARNING)
    set(way_out "Remove what the build made there yourself.")
    if(EXISTS "${CMAKE_BINARY_DIR}/CMakeCache.txt")
      set(level STATUS)
      string(REPLACE "'" "'\\''" quoted "${CMAKE_BINARY_DIR}")
      string(CONCAT way_out "Where all it holds is the build, `rm -rf -- '${quoted}'` "
             "removes it, and the next build configures it afresh; else remove what the build "
             "made there yourself.")
    endif()
    message(${level} "${CMAKE_BINARY_DIR} is not noted as a build folder (it held other "
            "files when first configured, a folder above it could not be listed, or it was "
            "configured before folders were noted): "
            "`make clean` leaves it. ${way_out}")
  endif()
endif()
