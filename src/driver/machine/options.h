// How the machine driver runs each task-agent on this host. Filled by the machine mode's
// settings at start-up; the driver keeps a copy.
#pragma once

#include <string>
#include <vector>

namespace quillbay::driver::machine {

struct Options {
  // Where tasks run, unless the job names its own working directory.
  std::string work_dir;
  // Wipe the working directory before and after each task (links removed, never followed).
  bool cleanup_work_dir = false;
  // Checkout keys go to the home directory's .ssh instead of an isolated one.
  bool use_home_ssh_dir_for_checkout_keys = false;
  // Words placed before the task-agent command ($PATH and other variables expanded).
  std::vector<std::string> command_prefix;
  // Advertised for SSH reruns ("host:port"); empty: not advertised.
  std::string ssh_advertise_addr;
};

}  // namespace quillbay::driver::machine
