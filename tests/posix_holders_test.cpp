// What the walk through /sys finds under a block device, on scratch trees
// laid out as /sys/dev/block and /sys/devices lay them out: volumes over
// loop devices, a volume over volumes whose parts have parts, a
// partition's disk, a loop device's file by the name /sys gives it, a
// btrfs file system's devices, the drivers /proc/devices names where /sys
// doesn't show a device, and every way the tree can't be read, which
// leaves what the device lies in unknown.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "posix_holders.hpp"

namespace {

namespace fs = std::filesystem;
using unref::posix_file;

constexpr std::uint64_t loop0 = 0x700;      // 7:0
constexpr std::uint64_t loop1 = 0x701;      // 7:1
constexpr std::uint64_t loop2 = 0x702;      // 7:2
constexpr std::uint64_t loop3 = 0x703;      // 7:3
constexpr std::uint64_t loop0p1 = 0x10300;  // 259:0
constexpr std::uint64_t dm0 = 0xFD00;       // 253:0
constexpr std::uint64_t dm1 = 0xFD01;       // 253:1
constexpr std::uint64_t dm2 = 0xFD02;       // 253:2

std::string number(std::uint64_t n) {
  return std::to_string(major(n)) + ":" + std::to_string(minor(n));
}

// A scratch folder holding sys/ and dev/, as a system lays them out,
// removed when the object goes.
class tree {
 public:
  tree() {
    std::random_device rd;
    do root_ = fs::temp_directory_path() / ("unref-sys-" + std::to_string(rd()));
    while (!fs::create_directory(root_));
    fs::create_directories(root_ / "sys/dev/block");
    fs::create_directories(root_ / "sys/devices/virtual/block");
    fs::create_directories(root_ / "dev");
  }
  ~tree() { fs::remove_all(root_); }
  tree(const tree&) = delete;
  tree& operator=(const tree&) = delete;
  tree(tree&&) = delete;
  tree& operator=(tree&&) = delete;

  // A disk or volume `name`: its folder with dev, uevent and an empty
  // slaves/, and its entry in sys/dev/block.
  fs::path device(const std::string& name, std::uint64_t n) {
    return add(root_ / "sys/devices/virtual/block" / name, name, n);
  }
  // A partition `name` of the disk in `disk`.
  void partition(const fs::path& disk, const std::string& name, std::uint64_t n) {
    write(add(disk / name, name, n) / "partition", "1\n");
  }
  // The device in `under` lies under the volume in `volume`.
  static void slave(const fs::path& volume, const fs::path& under) {
    fs::create_directory_symlink(fs::path("../..") / under.filename(),
                                 volume / "slaves" / under.filename());
  }
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  // The node `name` in dev/.
  [[nodiscard]] fs::path node(const std::string& name) const { return root_ / "dev" / name; }

  // Any file of the tree, by its path in it.
  [[nodiscard]] fs::path operator/(const std::string& name) const { return root_ / name; }

  // What the walk finds under device `n`, its holders sorted.
  [[nodiscard]] posix_file holders_of(std::uint64_t n) const {
    return walked([n](const unref::system_folders& at, posix_file& file) {
      unref::read_holders(at, n, -1, file);
    });
  }
  // What the walk finds under the btrfs file system `fsid`.
  [[nodiscard]] posix_file btrfs_holders_of(const unsigned char (&fsid)[16]) const {
    return walked([&fsid](const unref::system_folders& at, posix_file& file) {
      unref::read_btrfs_holders(at, fsid, file);
    });
  }

 private:
  [[nodiscard]] posix_file walked(
      const std::function<void(const unref::system_folders&, posix_file&)>& read) const {
    const std::string sys = (root_ / "sys").string();
    const std::string dev = (root_ / "dev").string();
    const std::string proc = (root_ / "proc").string();
    posix_file file;
    read(unref::system_folders{sys.c_str(), dev.c_str(), proc.c_str()}, file);
    std::sort(file.holders.begin(), file.holders.begin() + static_cast<long>(file.holder_count),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    return file;
  }
  fs::path add(const fs::path& at, const std::string& name, std::uint64_t n) {
    fs::create_directories(at / "slaves");
    write(at / "dev", number(n) + "\n");
    write(at / "size", "0\n");  // in sectors: as a loop device without a file has
    write(at / "uevent", "MAJOR=" + std::to_string(major(n)) + "\nMINOR=" +
                             std::to_string(minor(n)) + "\nDEVNAME=" + name + "\nDEVTYPE=disk\n");
    fs::create_directory_symlink(fs::relative(at, root_ / "sys/dev/block"),
                                 root_ / "sys/dev/block" / number(n));
    return at;
  }
  fs::path root_;
};

std::vector<std::uint64_t> devices(const posix_file& file) {
  std::vector<std::uint64_t> found;
  for (std::size_t i = 0; i < file.holder_count; ++i) {
    EXPECT_EQ(file.holders[i].inode, 0U) << "a file among devices";
    found.push_back(file.holders[i].device);
  }
  return found;
}

// Each device under a volume is found once, however deep: a volume over
// two loop devices, a volume over a volume, and a volume over two
// volumes that have two parts each, one of them a partition.
TEST(PosixHolders, VolumesOverVolumes) {
  tree t;
  const fs::path l0 = t.device("loop0", loop0);
  const fs::path l1 = t.device("loop1", loop1);
  const fs::path l2 = t.device("loop2", loop2);
  const fs::path l3 = t.device("loop3", loop3);
  t.partition(l0, "loop0p1", loop0p1);
  const fs::path d0 = t.device("dm-0", dm0);
  const fs::path d1 = t.device("dm-1", dm1);
  const fs::path d2 = t.device("dm-2", dm2);
  tree::slave(d0, l1);
  tree::slave(d0, l2);
  tree::slave(d1, l3);
  fs::create_directory_symlink("../../loop0/loop0p1", d1 / "slaves" / "loop0p1");
  tree::slave(d2, d0);
  tree::slave(d2, d1);
  const struct {
    const char* what;
    std::uint64_t device;
    std::vector<std::uint64_t> holders;
  } cases[] = {
      {"a loop device", loop1, {loop1}},
      {"a partition", loop0p1, {loop0, loop0p1}},
      {"a volume over two loop devices", dm0, {loop1, loop2, dm0}},
      {"a volume over a partition and a loop device", dm1, {loop0, loop3, loop0p1, dm1}},
      {"a volume over two volumes", dm2, {loop0, loop1, loop2, loop3, loop0p1, dm0, dm1, dm2}},
  };
  for (const auto& c : cases) {
    const posix_file found = t.holders_of(c.device);
    EXPECT_TRUE(found.holders_known) << c.what;
    std::vector<std::uint64_t> want = c.holders;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(devices(found), want) << c.what;
  }
}

// What can't be read is unknown, never nothing: a device with no entry
// in /sys, a slave whose number can't be read, a partition whose disk
// can't, a loop device with a file whose node isn't in /dev or isn't a
// block device, and more devices than a file's holders hold.
TEST(PosixHolders, WhatCantBeReadIsUnknown) {
  const struct {
    const char* what;
    std::function<std::uint64_t(tree&)> lay_out;
  } cases[] = {
      {"no entry for the device", [](tree&) { return dm0; }},
      {"a slave with no number",
       [](tree& t) {
         const fs::path d0 = t.device("dm-0", dm0);
         tree::slave(d0, t.device("loop1", loop1));
         fs::remove(d0 / "../loop1/dev");
         return dm0;
       }},
      {"a partition whose disk has no number",
       [](tree& t) {
         const fs::path l0 = t.device("loop0", loop0);
         t.partition(l0, "loop0p1", loop0p1);
         fs::remove(l0 / "dev");
         return loop0p1;
       }},
      {"a loop device with a file, and no node",
       [](tree& t) {
         fs::create_directory(t.device("loop0", loop0) / "loop");
         return loop0;
       }},
      {"a loop device with a file, whose node is no device",
       [](tree& t) {
         fs::create_directory(t.device("loop0", loop0) / "loop");
         tree::write(t.node("loop0"), "not a device\n");
         return loop0;
       }},
      {"more devices under a volume than a file has holders",
       [](tree& t) {
         const fs::path d0 = t.device("dm-0", dm0);
         for (unsigned i = 0; i < posix_file::max_holders; ++i)
           tree::slave(d0, t.device("loop" + std::to_string(i), makedev(7, i)));
         return dm0;
       }},
  };
  for (const auto& c : cases) {
    tree t;
    EXPECT_FALSE(t.holders_of(c.lay_out(t)).holders_known) << c.what;
  }
}

using holder_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

holder_list holders(const posix_file& file) {
  holder_list found;
  for (std::size_t i = 0; i < file.holder_count; ++i)
    found.emplace_back(file.holders[i].device, file.holders[i].inode);
  std::sort(found.begin(), found.end());
  return found;
}

// A loop device whose node can't be opened is known by the name /sys
// gives its file: the file that name opens, by device and inode, and what
// that file's file system lies in. A name that is gone ("(deleted)"), that
// opens nothing, or that ends in a symbolic link can't be told.
TEST(PosixHolders, LoopFileByItsName) {
  const struct {
    const char* what;
    std::string name;  // the backing file's name, in the tree
    std::string suffix;
    bool known;
  } cases[] = {
      {"the file's name", "img", "", true},
      {"a name that is gone", "img", " (deleted)", false},
      {"a name that opens nothing", "nothing", "", false},
      {"a symbolic link", "link", "", false},
  };
  for (const auto& c : cases) {
    tree t;
    tree::write(t / "img", "an image");
    tree::write(t / "img (deleted)", "another file, now at the name once gone");
    fs::create_symlink("img", t / "link");
    struct stat st {};
    ASSERT_EQ(stat((t / "img").c_str(), &st), 0);
    t.device("disk", st.st_dev);  // the file system that holds img
    const fs::path l0 = t.device("loop0", loop0);
    fs::create_directory(l0 / "loop");
    tree::write(l0 / "loop/backing_file", (t / c.name).string() + c.suffix + "\n");
    tree::write(l0 / "size", "16\n");
    const posix_file found = t.holders_of(loop0);
    EXPECT_EQ(found.holders_known, c.known) << c.what;
    if (!c.known) continue;
    holder_list want = {{loop0, 0}, {st.st_dev, 0}, {st.st_dev, st.st_ino}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(holders(found), want) << c.what;
  }
}

// A loop device without a loop/ folder has no file, and so no size: one
// with a size and no loop/ contradicts itself, and can't be told. Its
// partitions (of another major) have no loop/ either.
TEST(PosixHolders, LoopDeviceWithASizeAndNoFileIsUnknown) {
  tree t;
  const fs::path l0 = t.device("loop0", loop0);
  tree::write(l0 / "size", "16384\n");
  t.partition(l0, "loop0p1", loop0p1);
  tree::write(l0 / "loop0p1/size", "2048\n");
  const fs::path l1 = t.device("loop1", loop1);
  tree::write(l1 / "size", "0\n");
  EXPECT_FALSE(t.holders_of(loop0).holders_known) << "a loop device with a size and no file";
  EXPECT_FALSE(t.holders_of(loop0p1).holders_known) << "its partition";
  EXPECT_TRUE(t.holders_of(loop1).holders_known) << "a loop device without a size or a file";
}

// Where /sys doesn't show a device, the driver that /proc/devices names
// for its major number tells whether its bytes lie on hardware: a file on
// such a device lies in no file. Any other driver, or none, can't tell.
TEST(PosixHolders, WithoutSysTheDriverTells) {
  tree t;
  fs::create_directory(t / "proc");
  tree::write(t / "proc/devices",
              "Character devices:\n  1 mem\n 99 virtblk\n\nBlock devices:\n  7 loop\n  8 sd\n"
              "253 zram\n254 virtblk\n259 blkext\n");
  const struct {
    const char* what;
    std::uint64_t device;
    bool in_no_file;
  } cases[] = {
      {"a virtio disk", makedev(254, 0), true},
      {"a partition of a SCSI disk", makedev(8, 1), true},
      {"a loop device", loop0, false},
      {"an extended number", loop0p1, false},
      {"a compressed RAM disk, which may write back to a file", makedev(253, 0), false},
      {"a major only character devices have", makedev(99, 0), false},
      {"a major not listed", makedev(42, 0), false},
  };
  for (const auto& c : cases) {
    const posix_file found = t.holders_of(c.device);
    EXPECT_FALSE(found.holders_known) << c.what;
    EXPECT_EQ(found.in_no_file, c.in_no_file) << c.what;
  }
}

// A btrfs file system lies on each device it lists under its fsid, and
// on what those lie in; one that lists nothing known can't be told.
TEST(PosixHolders, BtrfsDevices) {
  const unsigned char fsid[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xf0, 0xff};
  const std::string folder = "sys/fs/btrfs/01020304-0506-0708-090a-0b0c0d0ef0ff/devices";
  const unsigned char other[16] = {};
  tree t;
  const fs::path l0 = t.device("loop0", loop0);
  t.partition(l0, "loop0p1", loop0p1);
  const fs::path d0 = t.device("dm-0", dm0);
  tree::slave(d0, t.device("loop1", loop1));
  fs::create_directories(t / folder);
  fs::create_directory_symlink(l0 / "loop0p1", t / folder / "loop0p1");
  fs::create_directory_symlink(d0, t / folder / "dm-0");
  const posix_file found = t.btrfs_holders_of(fsid);
  EXPECT_TRUE(found.holders_known);
  EXPECT_EQ(holders(found), (holder_list{{loop0, 0}, {loop1, 0}, {dm0, 0}, {loop0p1, 0}}));
  EXPECT_FALSE(t.btrfs_holders_of(other).holders_known) << "a file system /sys doesn't list";
  fs::remove(l0 / "loop0p1/dev");
  EXPECT_FALSE(t.btrfs_holders_of(fsid).holders_known) << "a device whose number can't be read";
}

// A volume lies on what its slaves/ lists: one that has none lies on
// nothing, and one whose slaves/ can't be opened lies on what can't be
// known.
TEST(PosixHolders, SlavesThatCantBeOpenedAreUnknown) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> lay_out;
    bool known;
  } cases[] = {
      {"no slaves/", [](const fs::path& slaves) { fs::remove(slaves); }, true},
      {"a slaves/ that is a link to itself",
       [](const fs::path& slaves) {
         fs::remove(slaves);
         fs::create_symlink("slaves", slaves);
       },
       false},
      {"a slaves/ that is no folder",
       [](const fs::path& slaves) {
         fs::remove(slaves);
         tree::write(slaves, "");
       },
       false},
  };
  for (const auto& c : cases) {
    tree t;
    c.lay_out(t.device("dm-0", dm0) / "slaves");
    const posix_file found = t.holders_of(dm0);
    EXPECT_EQ(found.holders_known, c.known) << c.what;
    if (c.known) EXPECT_EQ(devices(found), std::vector<std::uint64_t>{dm0}) << c.what;
  }
}

// The first free loop device's node, as losetup finds it; "" where there
// is none.
std::string free_loop_device() {
  std::FILE* p = popen("losetup -f 2>/dev/null", "r");
  char line[256] = {};
  const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
  if (p != nullptr) pclose(p);
  std::string dev = got ? line : "";
  if (!dev.empty() && dev.back() == '\n') dev.pop_back();
  return dev;
}

// A loop device with a file is asked what that file is through its node
// in /dev only once the node is seen to be that very device: its own
// node is asked (a free loop device has let its file go), and another
// loop device's node under its name is not, which leaves what the device
// lies in unknown.
TEST(PosixHolders, NodeOfAnotherDeviceIsNotAsked) {
  const std::string free = free_loop_device();
  struct stat st {};
  if (free.empty() || stat(free.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    GTEST_SKIP() << "no free loop device here (losetup -f found none)";
  const auto node_of = static_cast<std::uint64_t>(st.st_rdev);
  const struct {
    const char* what;
    std::uint64_t number;
    bool known;
  } cases[] = {
      {"its own node", node_of, true},
      {"another loop device's node", node_of == loop0 ? loop1 : loop0, false},
  };
  for (const auto& c : cases) {
    tree t;
    fs::create_directory(t.device("loop", c.number) / "loop");
    if (mknod(t.node("loop").c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
      GTEST_SKIP() << "a block device's node can't be made here (mknod needs root): "
                   << std::strerror(errno);
    const int fd = ::open(t.node("loop").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      GTEST_SKIP() << "a device's node in the temporary folder can't be opened: "
                   << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(t.holders_of(c.number).holders_known, c.known) << c.what << ", " << free;
  }
}

}  // namespace
