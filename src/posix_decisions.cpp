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

// Whether what `file` lies in is known as far as `other` needs it.
bool told_against(const posix_file& file, const posix_file& other) {
  return file.holders_known || (file.in_no_file && other.type == kind::regular);
}

}  // namespace

bool holders_matter(const posix_file& src, const posix_file& dst) {
  if (!may_hold_bytes(src) || !may_hold_bytes(dst)) return false;
  return src.type == kind::block_device || dst.type == kind::block_device ||
         src.device != dst.device;
}

bool writes_into_source(const posix_file& src, const posix_file& dst) {
  if (src.type == kind::block_device && dst.type == kind::block_device) return true;
  if (holders_matter(src, dst) && (!told_against(src, dst) || !told_against(dst, src))) return true;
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

anonymous_fs anonymous_kind(std::uint32_t fs_type) {
  switch (fs_type) {
    case 0x01021994:  // tmpfs (and devtmpfs, shm)
    case 0x858458F6:  // ramfs
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
    case 0x1CD1:      // devpts
    case 0x27E0EB:    // cgroup
    case 0x63677270:  // cgroup2
    case 0x19800202:  // mqueue
    case 0x958458F6:  // hugetlbfs
    case 0xCAFE4A11:  // bpf
    case 0x74726163:  // tracefs
    case 0x64626720:  // debugfs
    case 0x73636673:  // securityfs
    case 0x6165676C:  // pstore
    case 0xDE5E81E4:  // efivarfs
    case 0x62656570:  // configfs
    case 0x42494E4D:  // binfmt_misc
    case 0x6E736673:  // nsfs
    case 0x50495045:  // pipefs
    case 0x534F434B:  // sockfs
    case 0x09041934:  // anonymous inodes
    case 0x5345434D:  // secretmem
    case 0xF97CFF8C:  // selinuxfs
    case 0x65735543:  // fusectl
      return anonymous_fs::in_memory;
    case 0x794C7630:  // overlay
    case 0x65735546:  // fuse
    case 0x6969:      // nfs
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x517B:      // smb
    case 0x01021997:  // 9p
    case 0x00C36400:  // ceph
    case 0x6B414653:  // afs
    case 0x5346414F:  // afs, the older
      return anonymous_fs::limit;
    case 0x9123683E:  // btrfs
      return anonymous_fs::btrfs;
    default:
      return anonymous_fs::unknown;
  }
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
