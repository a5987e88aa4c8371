// Entry point. The command line arrives with the settings engine; until then the binary
// describes itself.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: quillbay-runner [<flags>] <command> [<args> ...]\n\n"
          "Self-hosted runner of the Quillbay CI service: claims tasks and runs the task-agent\n"
          "for each, on this machine or in a Kubernetes cluster.\n\n"
          "Flags:\n"
          "  -h, --help     Show context-sensitive help.\n"
          "  -v, --version  Show the version.\n\n"
          "Commands:\n"
          "  kubernetes  Run tasks in pods of a Kubernetes cluster (default).\n"
          "  machine     Run tasks on this machine.\n");
      return 0;
    }
  }
  std::fprintf(stderr, "quillbay-runner: error: no runner mode is available in this build yet\n");
  return 1;
}
