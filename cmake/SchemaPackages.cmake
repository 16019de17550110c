# Writes OUTPUT: one C++ initialiser row {"path", "package"} per schema file
# of PROTOS (paths below ROOT, sorted), so that the module can tell each
# compiled file's package without building its descriptors.
#   cmake -DROOT=<schema root> -DPROTOS=<list> -DOUTPUT=<.inc> -P SchemaPackages.cmake
# A file declares its package once, on a line of its own that starts with
# the keyword; a file with none has the package "".
set(rows "")
foreach(proto IN LISTS PROTOS)
  file(STRINGS "${ROOT}/${proto}" declaration LIMIT_COUNT 1
       REGEX "^package[ \t]+[A-Za-z0-9_.]+[ \t]*;")
  string(REGEX REPLACE "^package[ \t]+([A-Za-z0-9_.]+).*$" "\\1" package "${declaration}")
  # A C string literal of the path, whatever it holds.
  string(REPLACE "\\" "\\\\" path "${proto}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(APPEND rows "{\"${path}\", \"${package}\"},\n")
endforeach()
# Rewritten only when it changed, so that nothing is compiled again for an
# edit that leaves every package as it was.
file(WRITE "${OUTPUT}.new" "${rows}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
