# Writes the build stamp header OUTPUT from TEMPLATE with the facts of the
# tree in SOURCE_DIR as it is now: changelist (commits on HEAD), client state
# (mint, modified, or unknown outside a git checkout), builder, host and time.
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<.h> -DTEMPLATE=<.h.in> -DTOOL=<text>
#         -DPLATFORM=<text> -DTARGET_PATH=<module path in the build> -P BuildStamp.cmake
# The build runs it at every build. While the tree and the other facts stay
# as they were, the header is left untouched (time included), so a build
# with nothing to do relinks nothing. It reads the tree without writing the
# index, so a `git add` or `git commit` beside a build never finds the index
# locked.

# Sets OUT to VALUE as the inside of a C string literal: quotes, backslashes
# and every byte outside printable ASCII as escapes (octal, which stops after
# three digits whatever follows).
function(c_string_body out value)
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" length)
  set(body "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 2 byte)
    math(EXPR code "0x${byte}")
    if(code EQUAL 34 OR code EQUAL 92)
      string(ASCII ${code} char)
      string(APPEND body "\\${char}")
    elseif(code LESS 32 OR code GREATER 126)
      math(EXPR d1 "${code} / 64")
      math(EXPR d2 "(${code} / 8) % 8")
      math(EXPR d3 "${code} % 8")
      string(APPEND body "\\${d1}${d2}${d3}")
    else()
      string(ASCII ${code} char)
      string(APPEND body "${char}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND id -un OUTPUT_VARIABLE BUILD_STAMP_USER
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
cmake_host_system_information(RESULT BUILD_STAMP_HOST QUERY HOSTNAME)

# git's answers count only for the source root itself: a tree unpacked
# inside another checkout would otherwise report that checkout's commits and
# changes. A checkout's top folder (a worktree's too) has the empty prefix.
execute_process(COMMAND git rev-parse --show-prefix WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE prefix RESULT_VARIABLE prefix_result ERROR_QUIET)
if(prefix_result EQUAL 0 AND prefix STREQUAL "\n")
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE BUILD_STAMP_CHANGELIST OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE count_result ERROR_QUIET)
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Porcelain status and diff would refresh the index under its lock; status
  # leaves it alone when told to, diff only in its plumbing form.
  execute_process(COMMAND git --no-optional-locks status --porcelain --untracked-files=no
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE changes RESULT_VARIABLE status_result ERROR_QUIET)
  # The changes themselves, so that every edit of a modified tree makes a new
  # stamp, not only the first.
  execute_process(COMMAND git --no-optional-locks diff-index -p HEAD --
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE diff ERROR_QUIET)
else()
  set(count_result 1)
  set(status_result 1)
  set(head "")
  set(diff "")
endif()
if(NOT count_result EQUAL 0 OR BUILD_STAMP_CHANGELIST STREQUAL "")
  set(BUILD_STAMP_CHANGELIST 0)
endif()
if(NOT status_result EQUAL 0)
  set(BUILD_STAMP_CLIENT_STATE 2)
  set(BUILD_STAMP_CLIENT_STATE_TEXT unknown)
elseif(changes STREQUAL "")
  set(BUILD_STAMP_CLIENT_STATE 1)
  set(BUILD_STAMP_CLIENT_STATE_TEXT mint)
else()
  set(BUILD_STAMP_CLIENT_STATE 0)
  set(BUILD_STAMP_CLIENT_STATE_TEXT modified)
endif()
set(BUILD_STAMP_DIRECTORY "${SOURCE_DIR}")
set(BUILD_STAMP_TOOL "${TOOL}")
set(BUILD_STAMP_PLATFORM "${PLATFORM}")
set(BUILD_STAMP_TARGET_PATH "${TARGET_PATH}")

# The template is part of the state: a header written from an older one is stale.
file(SHA1 "${TEMPLATE}" template_hash)
string(SHA1 BUILD_STAMP_STATE
       "${template_hash}|${BUILD_STAMP_USER}|${BUILD_STAMP_HOST}|${SOURCE_DIR}|${TOOL}|${PLATFORM}|${TARGET_PATH}|\
${BUILD_STAMP_CHANGELIST}|${head}|${BUILD_STAMP_CLIENT_STATE}|${diff}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" previous_state REGEX "^// Tree state: ")
  if(previous_state STREQUAL "// Tree state: ${BUILD_STAMP_STATE}")
    return()
  endif()
endif()

string(TIMESTAMP BUILD_STAMP_TIME "%s" UTC)
string(TIMESTAMP BUILD_STAMP_TIME_TEXT "%b %d %Y %H:%M:%S (%s)" UTC)
string(UUID BUILD_STAMP_ID NAMESPACE 6ba7b811-9dad-11d1-80b4-00c04fd430c8
       NAME "${SOURCE_DIR}@${BUILD_STAMP_TIME}@${BUILD_STAMP_STATE}" TYPE SHA1)
# Every text goes into a string literal; a checkout path, a user or a tool
# name may hold any byte.
foreach(text USER HOST DIRECTORY TOOL ID TIME_TEXT CLIENT_STATE_TEXT PLATFORM TARGET_PATH)
  c_string_body(BUILD_STAMP_${text} "${BUILD_STAMP_${text}}")
endforeach()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
