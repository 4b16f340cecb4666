// When writing one open file would change what is read from another: the
// same inode of a regular file or FIFO, any two block devices, a block
// device and a file when either lies in the other, two files when one
// lies in the other, and any of those pairs where what holds them
// matters and can't be told. Character devices may be named twice. And
// which entries of a descriptor folder are descriptors.
#include <gtest/gtest.h>

#include <initializer_list>

#include "posix_decisions.hpp"

namespace {

using unref::holder;
using unref::posix_file;
using kind = posix_file::kind;

constexpr std::uint64_t vda = 0xFE00;       // 254:0, the disk of the root file system
constexpr std::uint64_t loop0 = 0x700;      // 7:0
constexpr std::uint64_t loop0p1 = 0x10300;  // 259:0, a partition of loop0
constexpr std::uint64_t loop1 = 0x701;      // 7:1

holder device(std::uint64_t number) { return {number, 0}; }
holder file_in(std::uint64_t dev, std::uint64_t ino) { return {dev, ino}; }

posix_file make(kind type, std::uint64_t dev, std::uint64_t ino, std::uint64_t rdev,
                std::initializer_list<holder> holders, bool known = true) {
  posix_file f;
  f.type = type;
  f.device = dev;
  f.inode = ino;
  f.rdev = rdev;
  for (const holder& h : holders) f.holders[f.holder_count++] = h;
  f.holders_known = known;
  return f;
}

TEST(PosixWritesIntoSource, Cases) {
  // disk.img on the root file system; loop0 over it, loop0p1 its first
  // partition, with a file system that holds s.txt; loop1 over other.img.
  const posix_file image = make(kind::regular, vda, 77, 0, {device(vda)});
  const posix_file other_inode = make(kind::regular, vda, 78, 0, {device(vda)});
  const posix_file other_fs = make(kind::regular, 0x2A, 77, 0, {});  // inode 77 on a tmpfs
  const posix_file fifo = make(kind::fifo, vda, 90, 0, {});
  const posix_file on_loop0 =
      make(kind::block_device, 5, 300, loop0, {file_in(vda, 77), device(vda)});
  const posix_file second_node =
      make(kind::block_device, vda, 91, loop0, {file_in(vda, 77), device(vda)});
  const posix_file on_loop1 =
      make(kind::block_device, 5, 301, loop1, {file_in(vda, 78), device(vda)});
  const posix_file partition =
      make(kind::block_device, 5, 302, loop0p1, {device(loop0), file_in(vda, 77), device(vda)});
  const posix_file s_txt = make(kind::regular, loop0p1, 12, 0,
                                {device(loop0p1), device(loop0), file_in(vda, 77), device(vda)});
  const posix_file root_disk = make(kind::block_device, 5, 303, vda, {});
  const posix_file unknown_loop = make(kind::block_device, 5, 304, loop1, {}, false);
  const posix_file file_unseen = make(kind::regular, vda, 79, 0, {}, false);  // no /sys
  posix_file unread = image;
  unread.holders_known = false;  // as fstat leaves it
  const posix_file on_other_tmpfs = make(kind::regular, 0x2B, 77, 0, {});
  const posix_file null = make(kind::char_device, 5, 4, 0x103, {});
  const posix_file null_again = make(kind::char_device, vda, 92, 0x103, {});
  const struct {
    const char* what = nullptr;
    posix_file src, dst;
    bool refused = false;
  } cases[] = {
      {"one regular file", image, image, true},
      {"another inode", image, other_inode, false},
      {"the same inode number on another file system", image, other_fs, false},
      {"one FIFO", fifo, fifo, true},
      {"a FIFO and a file", fifo, image, false},
      {"one block device", on_loop0, on_loop0, true},
      {"one block device under two nodes", on_loop0, second_node, true},
      {"two block devices, which may overlap", on_loop0, on_loop1, true},
      {"a loop device and its file", on_loop0, image, true},
      {"a file and its loop device", image, on_loop0, true},
      {"a loop device and another file", on_loop1, image, false},
      {"a file and another file's loop device", image, on_loop1, false},
      {"a partition of a loop device and the loop's file", partition, image, true},
      {"a loop's file and a partition of the loop device", image, partition, true},
      {"a file on a partition and the partition's disk", s_txt, on_loop0, true},
      {"a disk and a file on its partition", on_loop0, s_txt, true},
      {"a file on a partition and the partition", s_txt, partition, true},
      {"a file and the disk of its file system", image, root_disk, true},
      {"the disk of a file system and a file on it", root_disk, image, true},
      {"an image file and a file in the file system it holds", image, s_txt, true},
      {"a file in a file system and the image that holds it", s_txt, image, true},
      {"a file on another loop device's file system", s_txt, on_loop1, false},
      {"a loop device that can't say and a file", unknown_loop, image, true},
      {"a file and a loop device that can't say", image, unknown_loop, true},
      {"a file whose holders can't be seen and a block device", file_unseen, on_loop1, true},
      {"a block device and a file whose holders can't be seen", on_loop1, file_unseen, true},
      {"a file whose holders can't be seen and one on another file system", file_unseen, other_fs,
       true},
      {"a file on another file system and one whose holders can't be seen", other_fs, file_unseen,
       true},
      {"a file whose holders weren't read and one on another file system", unread, other_fs, true},
      {"two files on one file system whose holders can't be seen, by their inodes", file_unseen,
       other_inode, false},
      {"one file whose holders can't be seen", file_unseen, file_unseen, true},
      {"two files on two file systems on no device", other_fs, on_other_tmpfs, false},
      {"one character device", null, null, false},
      {"one character device under two nodes", null, null_again, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unref::writes_into_source(c.src, c.dst), c.refused) << c.what;
}

}  // namespace

namespace {

// What a pair of files needs to be told apart: what their bytes lie in,
// only where one may lie in the other.
TEST(PosixHoldersMatter, Cases) {
  const auto of = [](kind type, std::uint64_t dev) { return make(type, dev, 1, 0, {}); };
  const struct {
    const char* what = nullptr;
    posix_file src, dst;
    bool matter = false;
  } cases[] = {
      {"two files on one file system", of(kind::regular, vda), of(kind::regular, vda), false},
      {"two files on two file systems", of(kind::regular, vda), of(kind::regular, loop0p1), true},
      {"a file and a block device", of(kind::regular, vda), of(kind::block_device, 5), true},
      {"a block device and a file", of(kind::block_device, 5), of(kind::regular, vda), true},
      {"a block device and a file beside its node", of(kind::block_device, 5), of(kind::regular, 5),
       true},
      {"two block devices", of(kind::block_device, 5), of(kind::block_device, 5), true},
      {"a FIFO and a file on another file system", of(kind::fifo, vda), of(kind::regular, 5),
       false},
      {"a file and a character device", of(kind::regular, vda), of(kind::char_device, 5), false},
      {"a block device and a socket", of(kind::block_device, 5), of(kind::other, 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::holders_matter(c.src, c.dst), c.matter) << c.what;
}

TEST(DescriptorNumber, Cases) {
  const struct {
    const char* name;
    int fd;
  } cases[] = {
      {"0", 0},           {"1", 1},   {"17", 17}, {"2147483647", 2147483647},
      {"2147483648", -1},  // past the largest descriptor
      {"07", -1},         {"00", -1}, {"", -1},   {"1x", -1},
      {"-1", -1},         {"+1", -1}, {" 1", -1}, {"1/", -1},
      {"stdout", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::descriptor_number(c.name), c.fd) << c.name;
}

}  // namespace

namespace {

// A device whose driver keeps its bytes on hardware lies in no file,
// where /sys doesn't show what else it lies in: that tells a file on it
// from any regular file, never from a block device.
TEST(PosixWritesIntoSource, WhatLiesInNoFile) {
  const auto on_disk = [](std::uint64_t dev, std::uint64_t ino) {
    posix_file f = make(kind::regular, dev, ino, 0, {}, false);
    f.in_no_file = true;
    return f;
  };
  const posix_file disk_file = on_disk(vda, 10);
  const posix_file other_disk_file = on_disk(0x800, 10);  // 8:0, another disk
  const posix_file tmpfs_file = make(kind::regular, 0x2A, 10, 0, {});
  const posix_file unseen = make(kind::regular, loop0p1, 10, 0, {}, false);
  const posix_file loop_file =
      make(kind::regular, loop0p1, 11, 0, {device(loop0p1), device(loop0), file_in(vda, 77)});
  posix_file disk = make(kind::block_device, 5, 303, vda, {}, false);
  disk.in_no_file = true;
  const struct {
    const char* what = nullptr;
    posix_file src, dst;
    bool refused = false;
  } cases[] = {
      {"a file on a disk and one on a tmpfs", disk_file, tmpfs_file, false},
      {"a file on a tmpfs and one on a disk", tmpfs_file, disk_file, false},
      {"files on two disks", disk_file, other_disk_file, false},
      {"a file on a disk and a file in an image", disk_file, loop_file, false},
      {"a file in an image and a file on a disk", loop_file, disk_file, false},
      {"a file on a disk and one whose holders can't be seen", disk_file, unseen, true},
      {"a file whose holders can't be seen and one on a disk", unseen, disk_file, true},
      {"a file on a disk and the disk", disk_file, disk, true},
      {"the disk and a file on it", disk, disk_file, true},
      {"the disk and a file on a tmpfs", disk, tmpfs_file, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unref::writes_into_source(c.src, c.dst), c.refused) << c.what;
}

// What a file system on no block device lies in, by its type.
TEST(AnonymousKind, Cases) {
  using unref::anonymous_fs;
  const struct {
    const char* what;
    std::uint32_t type;
    anonymous_fs kind;
  } cases[] = {
      {"tmpfs", 0x01021994, anonymous_fs::in_memory},
      {"ramfs", 0x858458F6, anonymous_fs::in_memory},
      {"proc", 0x9FA0, anonymous_fs::in_memory},
      {"sysfs", 0x62656572, anonymous_fs::in_memory},
      {"overlay", 0x794C7630, anonymous_fs::limit},
      {"fuse", 0x65735546, anonymous_fs::limit},
      {"nfs", 0x6969, anonymous_fs::limit},
      {"cifs, a type past INT32_MAX", 0xFF534D42, anonymous_fs::limit},
      {"btrfs", 0x9123683E, anonymous_fs::btrfs},
      {"erofs", 0xE0F5E1E2, anonymous_fs::unknown},
      {"squashfs", 0x73717368, anonymous_fs::unknown},
      {"ext4 on no device", 0xEF53, anonymous_fs::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::anonymous_kind(c.type), c.kind) << c.what;
}

}  // namespace
