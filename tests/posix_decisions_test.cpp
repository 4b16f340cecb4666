// When writing one open file would change what is read from another: the
// same inode of a regular file or FIFO, any two block devices, or a loop
// device and the file behind it. Character devices may be named twice.
// And which names are the process's own descriptors.
#include <gtest/gtest.h>

#include "posix_decisions.hpp"

namespace {

using unref::posix_file;
using kind = posix_file::kind;

TEST(PosixWritesIntoSource, Cases) {
  const posix_file file{kind::regular, 2049, 77};
  posix_file other_inode = file;
  other_inode.inode = 78;
  posix_file other_fs = file;  // the same inode number on another file system
  other_fs.device = 2050;
  const posix_file fifo{kind::fifo, 2049, 90};
  // /dev/loop0 and a node made for it elsewhere with mknod: other inodes,
  // other file systems, one device; and /dev/loop1.
  const posix_file loop0{kind::block_device, 5, 300};
  const posix_file loop0_again{kind::block_device, 2049, 91};
  const posix_file loop1{kind::block_device, 5, 301};
  const posix_file null{kind::char_device, 5, 4};
  const posix_file null_again{kind::char_device, 2049, 92};
  // A file on the file system that loop0 holds: its st_dev is loop0's
  // st_rdev. Its identity can't tell it is read from the same blocks.
  const posix_file on_loop0{kind::regular, 0x700, 12};
  // loop0 over `file`, loop1 over another file, and a loop device that
  // can't say what is behind it.
  posix_file loop0_over_file = loop0;
  loop0_over_file.backed = posix_file::backing::known;
  loop0_over_file.backing_device = file.device;
  loop0_over_file.backing_inode = file.inode;
  posix_file loop1_over_other = loop1;
  loop1_over_other.backed = posix_file::backing::known;
  loop1_over_other.backing_device = file.device;
  loop1_over_other.backing_inode = other_inode.inode;
  posix_file loop_unknown = loop1;
  loop_unknown.backed = posix_file::backing::unknown;
  const struct {
    const char* what = nullptr;
    posix_file src, dst;
    bool refused = false;
  } cases[] = {
      {"one regular file", file, file, true},
      {"another inode", file, other_inode, false},
      {"the same inode number on another file system", file, other_fs, false},
      {"one FIFO", fifo, fifo, true},
      {"a FIFO and a file", fifo, file, false},
      {"one block device", loop0, loop0, true},
      {"one block device under two nodes", loop0, loop0_again, true},
      {"two block devices, which may overlap", loop0, loop1, true},
      {"a loop device and its file", loop0_over_file, file, true},
      {"a file and its loop device", file, loop0_over_file, true},
      {"a loop device and another file", loop1_over_other, file, false},
      {"a file and another file's loop device", file, loop1_over_other, false},
      {"a loop device that can't say and a file", loop_unknown, file, true},
      {"a file and a loop device that can't say", file, loop_unknown, true},
      {"a block device and a file on it", loop0, on_loop0, false},
      {"a file and the block device it is on", on_loop0, loop0, false},
      {"one character device", null, null, false},
      {"one character device under two nodes", null, null_again, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unref::writes_into_source(c.src, c.dst), c.refused) << c.what;
}

}  // namespace

namespace {

TEST(NamedDescriptor, Cases) {
  const struct {
    const char* path;
    int fd;
  } cases[] = {
      {"/dev/stdin", 0},
      {"/dev/stdout", 1},
      {"/dev/stderr", 2},
      {"/dev/fd/0", 0},
      {"/dev/fd/7", 7},
      {"/proc/self/fd/12", 12},
      {"/dev/fd/2147483647", 2147483647},
      {"/dev/fd/2147483648", -1},  // past the largest descriptor
      {"/dev/fd/07", -1},
      {"/dev/fd/", -1},
      {"/dev/fd/1x", -1},
      {"/dev/fd/-1", -1},
      {"/dev/fd/+1", -1},
      {"/dev/fd/1/", -1},
      {"/dev/stdout/", -1},
      {"dev/stdout", -1},
      {"/dev//stdout", -1},
      {"/proc/1/fd/1", -1},
      {"/dev/null", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::named_descriptor(c.path), c.fd) << c.path;
}

}  // namespace

namespace {

// Paths resolved up to their last name, as the platform follows them.
TEST(ProcDescriptor, Cases) {
  const std::int64_t pid = 4242;
  const struct {
    const char* path;
    int fd;
  } cases[] = {
      {"/proc/4242/fd/1", 1},
      {"/proc/4242/fd/0", 0},
      {"/proc/4242/fd/17", 17},
      {"/proc/4242/task/4242/fd/1", 1},  // /proc/thread-self/fd/1, of the one thread
      {"/proc/4242/fd/2147483647", 2147483647},
      {"/proc/4242/fd/2147483648", -1},
      {"/proc/4242/fd/01", -1},
      {"/proc/4242/fd/", -1},
      {"/proc/4242/fd/1x", -1},
      {"/proc/4243/fd/1", -1},  // another process's
      {"/proc/42420/fd/1", -1},
      {"/proc/424/fd/1", -1},
      {"/proc/4242/task/4243/fd/1", -1},  // another thread's
      {"/proc/4242/fdinfo/1", -1},
      {"/proc/4242/cwd", -1},
      {"/proc/self/fd/1", -1},  // resolved, self is this process's number
      {"/tmp/proc/4242/fd/1", -1},
      {"proc/4242/fd/1", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(unref::proc_descriptor(c.path, pid), c.fd) << c.path;
}

}  // namespace
