// When two open files on Linux are one, and which names are the process's
// own open descriptors, as pure functions on plain data, so that they
// build and are tested on any system. Only the POSIX platform files use
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace unref {

// One of the things the bytes of a file lie in: a file, by its st_dev
// and st_ino (the file a loop device reads its bytes from), or a block
// device, by its number, with an inode of 0, which no file has.
struct holder {
  std::uint64_t device = 0;  // the file's st_dev, or the device's number
  std::uint64_t inode = 0;   // the file's st_ino, or 0 for a device
};

// What fstat and the kernel say of an open file, as far as telling it
// from another goes.
struct posix_file {
  enum class kind { regular, fifo, block_device, char_device, other };
  kind type = kind::other;
  std::uint64_t device = 0;  // st_dev: the file system that holds it
  std::uint64_t inode = 0;   // st_ino
  std::uint64_t rdev = 0;    // a block device's own number
  // What its bytes lie in, as far as the kernel tells: for a file, the
  // block device of its file system, that device's disk or the volumes
  // under it, and the file behind a loop device among them, and so on
  // down; for a block device, the same from the device itself. Known only
  // once all of that was read: not yet asked, a kernel that couldn't say
  // (no /sys, a loop device that can't be asked) and more than fit here
  // are all unknown.
  static constexpr std::size_t max_holders = 12;
  std::array<holder, max_holders> holders{};
  std::size_t holder_count = 0;
  bool holders_known = false;
  // Where what it lies in isn't known: its bytes lie in no file all the
  // same, as its device's driver keeps them on hardware (a disk that /sys
  // doesn't show). That tells it from any regular file, not from a device.
  bool in_no_file = false;
};

// Whether telling `src` from `dst` needs what their bytes lie in: a block
// device and a file or another device, or two files on two file systems,
// either of which may lie in the other. One file system can't lie in a
// file of its own, nor does anything lie in a FIFO or a character device.
bool holders_matter(const posix_file& src, const posix_file& dst);

// Whether writing `dst` would change what is read from `src`, so that the
// run would read its own output: one regular file or FIFO (the same
// inode on the same file system); any two block devices, as a partition,
// a loop device or a device-mapper volume may lie over any other and
// their numbers can't tell; a file or block device that lies in the
// other; and, where what they lie in matters and isn't known for both,
// any such pair, but for a regular file against one whose bytes lie in
// no file. Character devices (a terminal, /dev/null) don't read
// back what is written to them, and may be named twice.
bool writes_into_source(const posix_file& src, const posix_file& dst);

// What a file system on no block device (an anonymous number, 0:N)
// lies in, by its statfs f_type.
enum class anonymous_fs {
  in_memory,  // tmpfs, ramfs, proc, sysfs, ...: its bytes lie in nothing
  limit,      // overlay, FUSE, network file systems: taken to lie in nothing,
              // as what they read can't be followed
  btrfs,      // lies on the devices it lists
  unknown,    // may read a file or device that can't be followed (erofs)
};
anonymous_fs anonymous_kind(std::uint32_t fs_type);

// The descriptor that an entry of a descriptor folder (/proc/PID/fd) is
// named after: N written as the kernel writes it (no sign, no leading
// zero, at most INT_MAX). -1 for any other name.
int descriptor_number(std::string_view name);

}  // namespace unref
