// What the host is: distribution and release, and the virtualisation it runs under.
#pragma once

#include <string>

#include "runner/messages.h"

namespace quillbay::driver::machine {

// Where host facts are read from; a test points it at a directory of its own.
struct HostFiles {
  std::string root = "/";  // prefix of /etc/os-release, /proc, /sys, /.dockerenv, ...
};

// "Machine-Runner" on linux/amd64 with version "<name> <version>" from os-release ("unknown" when
// unreadable) and the virtualisation ("unknown" when it cannot be told).
runner::Platform HostPlatform(const HostFiles& files = {});

// The virtualisation: a container runtime ("docker", "podman", "lxc", "systemd-nspawn",
// "wsl"), a hypervisor from the DMI vendor ("kvm", "vmware", "hyperv", "xen", "vbox",
// "parallels", "bhyve"), "" on bare metal, "unknown" when the host shows a hypervisor it does
// not name or nothing can be read.
std::string Virtualization(const HostFiles& files = {});

}  // namespace quillbay::driver::machine
