/*
 * Describes the host from files under a configurable root: HostPlatform parses os-release into a
 * "name version" string and attaches Virtualization's answer. Virtualization tries its clues in
 * order (container marker files, PID 1's environment, the kernel release, DMI names, then the
 * cpuinfo hypervisor flag) and returns at the first hit. Every read goes through Read and Exists,
 * so a test root replaces the real filesystem.
 */
#include "driver/machine/platform.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quillbay::driver::machine {

namespace {

// A missing or unreadable file gives nullopt, which each caller treats as no clue.
std::optional<std::string> Read(const HostFiles& f, const std::string& path) {
  std::ifstream in(f.root + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error_code overload never throws; a permission error counts as absent.
bool Exists(const HostFiles& f, const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(f.root + path, ec);
}

// Strips only one pair of matching quotes; a mismatched 'x" stays as it is.
std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::string Virtualization(const HostFiles& f) {
  if (Exists(f, "/.dockerenv")) return "docker";
  if (Exists(f, "/run/.containerenv")) return "podman";
  // The entries are NUL-separated; turning NULs into newlines lets one substring search cover all
  // of them.
  if (auto environ = Read(f, "/proc/1/environ")) {
    std::string env = *environ;
    for (char& c : env) {
      if (c == '\0') c = '\n';
    }
    if (env.find("container=lxc") != std::string::npos) return "lxc";
    if (env.find("container=systemd-nspawn") != std::string::npos) return "systemd-nspawn";
    if (env.find("container=podman") != std::string::npos) return "podman";
    if (env.find("container=docker") != std::string::npos) return "docker";
  }
  if (auto release = Read(f, "/proc/sys/kernel/osrelease")) {
    if (release->find("microsoft") != std::string::npos ||
        release->find("Microsoft") != std::string::npos) {
      return "wsl";
    }
  }
  // The keys iterate in sorted order, so when a string holds several markers, the first in key
  // order wins.
  static const std::map<std::string, std::string> kVendors = {
      {"QEMU", "kvm"},   {"KVM", "kvm"},           {"Amazon EC2", "kvm"},
      {"Google", "kvm"}, {"VMware", "vmware"},     {"Microsoft Corporation", "hyperv"},
      {"Xen", "xen"},    {"innotek GmbH", "vbox"}, {"Parallels", "parallels"},
      {"BHYVE", "bhyve"}};
  for (const char* path : {"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/product_name"}) {
    if (auto vendor = Read(f, path)) {
      for (const auto& [marker, name] : kVendors) {
        if (vendor->find(marker) != std::string::npos) return name;
      }
    }
  }
  auto cpuinfo = Read(f, "/proc/cpuinfo");
  if (!cpuinfo) return "unknown";
  // A hypervisor is present but not one we can name.
  if (cpuinfo->find(" hypervisor") != std::string::npos) return "unknown";
  return "";
}

runner::Platform HostPlatform(const HostFiles& f) {
  runner::Platform p = runner::Populate("Machine-Runner");
  auto os_release = Read(f, "/etc/os-release");
  if (!os_release) os_release = Read(f, "/usr/lib/os-release");
  if (!os_release) {
    p.version = "unknown";
  } else {
    std::map<std::string, std::string> fields;
    std::istringstream in(*os_release);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // Lines without '=' are skipped, and a repeated key keeps its last value.
      if (eq != std::string::npos) fields[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    }
    std::string name = fields["ID"];
    std::string version = fields["VERSION_ID"];
    // Debian keeps its point release in its own file.
    if (name == "debian") {
      if (auto deb = Read(f, "/etc/debian_version")) {
        std::string v = *deb;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        if (!v.empty()) version = v;
      }
    }
    // operator[] above reads a missing key as "", so a file with neither field gives "".
    p.version = (name.empty() && version.empty()) ? "" : name + " " + version;
  }
  p.virtualization = Virtualization(f);
  return p;
}

}  // namespace quillbay::driver::machine
