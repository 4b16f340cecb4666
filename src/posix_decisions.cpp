#include "posix_decisions.hpp"

#include <climits>

namespace unref {
namespace {

using kind = posix_file::kind;

// Whether `what` is among the things the bytes of `file` lie in.
bool lies_in(const posix_file& file, const posix_file& what) {
  for (std::size_t i = 0; i < file.holder_count; ++i) {
    const holder& h = file.holders[i];
    if (what.type == kind::block_device && h.inode == 0 && h.device == what.rdev) return true;
    if (what.type == kind::regular && h.inode != 0 && h.device == what.device &&
        h.inode == what.inode)
      return true;
  }
  return false;
}

bool may_hold_bytes(const posix_file& file) {
  return file.type == kind::regular || file.type == kind::block_device;
}

}  // namespace

bool holders_matter(const posix_file& src, const posix_file& dst) {
  if (!may_hold_bytes(src) || !may_hold_bytes(dst)) return false;
  return src.type == kind::block_device || dst.type == kind::block_device ||
         src.device != dst.device;
}

bool writes_into_source(const posix_file& src, const posix_file& dst) {
  if (src.type == kind::block_device && dst.type == kind::block_device) return true;
  if (holders_matter(src, dst) && (!src.holders_known || !dst.holders_known)) return true;
  if (lies_in(src, dst) || lies_in(dst, src)) return true;
  switch (src.type) {
    case kind::regular:
    case kind::fifo:
      return src.device == dst.device && src.inode == dst.inode;
    case kind::block_device:
    case kind::char_device:
    case kind::other:
      return false;
  }
  return true;
}

int descriptor_number(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return -1;
  long long n = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return -1;
  }
  return static_cast<int>(n);
}

}  // namespace unref
