// What the bytes of a block device lie in, as Linux's /sys tells, read
// from folders the caller opens: /sys/dev/block and /dev for the program,
// scratch folders laid out the same way for the tests.
#pragma once

#include <cstdint>

#include "posix_decisions.hpp"

namespace unref {

// The folders the walk reads: descriptors of /sys/dev/block, whose
// entries are named MAJOR:MINOR, and of /dev, which holds the devices'
// nodes; -1 for one that couldn't be opened.
struct block_folders {
  int sys_block = -1;
  int dev = -1;
};

// Adds to `file`'s holders block device `number` and what its bytes lie
// in: a partition's disk, the devices under a volume (its slaves), the
// file behind a loop device, by the device and inode that the loop device
// reports for it, the device of that file's file system, and so on down.
// A loop device is asked through `own`, a descriptor open on `number`
// itself, where there is one (else -1), and otherwise through its node
// in /dev, checked to be that device first. holders_known is set when all
// of it could be read, and cleared otherwise.
void read_holders(const block_folders& at, std::uint64_t number, int own, posix_file& file);

}  // namespace unref
