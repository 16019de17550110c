# Writes the list of files a protoc run wrote and read (its --dependency_out,
# INPUT) as OUTPUT with the spaces in paths escaped. protoc leaves them bare,
# so in a checkout whose path holds one, each path would be read as pieces
# that never exist, and every schema would be generated, compiled and linked
# again at every build.
#   cmake -DINPUT=<protoc's list> -DOUTPUT=<.d> -P ProtocDepfile.cmake
# protoc writes each output on a line of its own, ended by " \" but the last,
# then ": " and the inputs, each on a line of its own and all but the first
# after a space. No path the build can use holds ":" or ";", so the outputs
# end at the first ": " and the lines make a list.
file(READ "${INPUT}" text)
string(REGEX REPLACE "\n$" "" text "${text}")
string(FIND "${text}" ": " colon)
string(SUBSTRING "${text}" 0 ${colon} outputs)
math(EXPR colon "${colon} + 2")
string(SUBSTRING "${text}" ${colon} -1 inputs)

function(escaped_list out lines separator)
  string(REPLACE "${separator}" ";" paths "${lines}")
  list(TRANSFORM paths REPLACE " " "\\\\ ")
  list(JOIN paths " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

escaped_list(outputs "${outputs}" " \\\n")
escaped_list(inputs "${inputs}" "\\\n ")
file(WRITE "${OUTPUT}" "${outputs}: ${inputs}\n")
