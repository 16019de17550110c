# A glob reads its whole argument as a pattern, a folder's path too: its
# "[", "]", "*" and "?" are escaped as classes of one character, so a folder
# named "Projects [2024]" is matched as named. (A glob has no other escape.)
#   glob_escape(<out> <path>)
include_guard(GLOBAL)
function(glob_escape out path)
  string(REGEX REPLACE "[][*?]" "[\\0]" escaped "${path}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
