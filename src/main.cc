#include "cmd/run.h"

int main(int argc, char** argv) { return quillbay::cmd::Main(argc, argv); }
