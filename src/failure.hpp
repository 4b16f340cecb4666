// Every way a run can end. The platform's opening functions give the
// open_* kinds, the copy loop read and write; only the entry point
// (main.cpp) turns one into a message and an exit status.
#pragma once

namespace unref {

enum class failure {
  none,
  usage,
  open_source,
  open_destination,
  read,
  write,
};

}  // namespace unref
