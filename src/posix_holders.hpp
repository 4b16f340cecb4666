// What the bytes of a block device or a btrfs file system lie in, as
// Linux's /sys tells, read under folders named by their paths: /sys,
// /dev and /proc for the program, scratch folders laid out the same way
// for the tests.
#pragma once

#include <cstdint>

#include "posix_decisions.hpp"

namespace unref {

// Where the walk reads: the root of sysfs, which holds dev/block/MAJOR:MINOR
// and fs/btrfs/FSID/devices/; the folder of the devices' nodes; and proc,
// whose devices file names the driver of each major number. Each folder
// is opened only while it is read, so that a copy needs few descriptors.
struct system_folders {
  const char* sys = "/sys";
  const char* dev = "/dev";
  const char* proc = "/proc";
};

// Adds to `file`'s holders block device `number` and what its bytes lie
// in: a partition's disk, the devices under a volume (its slaves), the
// file behind a loop device, by the device and inode that the loop device
// reports for it, the device of that file's file system, and so on down.
// A loop device is asked through `own`, a descriptor open on `number`
// itself, where there is one (else -1), and otherwise through its node
// in /dev, checked to be that device first; where that node can't be
// opened, through the name /sys gives its file. holders_known is set when
// all of it could be read, and cleared otherwise; in_no_file is set where
// it couldn't and the device's driver keeps its bytes on hardware.
void read_holders(const system_folders& at, std::uint64_t number, int own, posix_file& file);

// The same for a btrfs file system, identified by `fsid`: the devices it
// lists, and what each of them lies in.
void read_btrfs_holders(const system_folders& at, const unsigned char (&fsid)[16],
                        posix_file& file);

}  // namespace unref
