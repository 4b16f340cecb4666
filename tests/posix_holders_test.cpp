// What the walk through /sys finds under a block device, on scratch trees
// laid out as /sys/dev/block and /sys/devices lay them out: volumes over
// loop devices, a volume over volumes whose parts have parts, a
// partition's disk, and every way the tree can't be read, which leaves
// what the device lies in unknown.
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

  // What the walk finds under device `n`, its holders sorted.
  [[nodiscard]] posix_file holders_of(std::uint64_t n) const {
    const unref::block_folders at{
        ::open((root_ / "sys/dev/block").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
        ::open((root_ / "dev").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    posix_file file;
    unref::read_holders(at, n, -1, file);
    ::close(at.sys_block);
    ::close(at.dev);
    std::sort(file.holders.begin(), file.holders.begin() + static_cast<long>(file.holder_count),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    return file;
  }

 private:
  fs::path add(const fs::path& at, const std::string& name, std::uint64_t n) {
    fs::create_directories(at / "slaves");
    write(at / "dev", number(n) + "\n");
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
