// What udev publishes about a block device, readable by every user: its
// database record, /run/udev/data/b<major>:<minor>, and the links under
// /dev/disk.
//
// A record holds one item per line, a kind letter, a colon and the item;
// properties are "E:KEY=value" lines, such as
//   E:ID_FS_TYPE=vfat
//   E:ID_FS_LABEL_ENC=MY\x20STICK
// Encoded values (the *_ENC properties) and the names of the by-label and
// by-uuid links write every byte outside udev's safe set as \xNN, two hex
// digits.

#ifndef ORBIN_PORT_BLOCK_DEVICE_UDEV_H_
#define ORBIN_PORT_BLOCK_DEVICE_UDEV_H_

#include <map>
#include <string>
#include <string_view>

namespace orbin {
namespace port {

// The properties of a record, KEY to value; other lines, and property lines
// without "=", are skipped. Of a key given twice the first value counts.
std::map<std::string, std::string> ParseUdevProperties(std::string_view record);

// Undoes udev's \xNN escapes; a backslash not followed by x and two hex
// digits stays as it is. The result is never longer than the input.
std::string DecodeUdevEscapes(std::string_view encoded);

}  // namespace port
}  // namespace orbin

#endif  // ORBIN_PORT_BLOCK_DEVICE_UDEV_H_
