/*
 * Tells by type and identifying numbers whether two files are one.
 */
#include "posix_files.hpp"

namespace unref {

bool writes_into_source(const posix_file& src, const posix_file& dst) {
  using kind = posix_file::kind;
  switch (src.type) {
    case kind::regular:
    case kind::fifo:
      return src.device == dst.device && src.inode == dst.inode;
    case kind::block_device:
      // Nodes with different inodes can name one device, so rdev decides.
      return dst.type == kind::block_device && src.rdev == dst.rdev;
    case kind::char_device:
    case kind::other:
      return false;
  }
  return true;
}

}  // namespace unref
