# Writes a C++ source holding the compiled time-zone file INPUT as the bytes
# of kEmbeddedZoneInfoData, for the embedded zone table of the base log.
#   cmake -DINPUT=<TZif file> -DOUTPUT=<.cc> -P EmbedZoneInfo.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by the build; do not edit.\n"
"#include <cstddef>\n\n"
"extern const unsigned char kEmbeddedZoneInfoData[] = {\n    ${bytes}\n};\n"
"extern const size_t kEmbeddedZoneInfoSize = ${size};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
