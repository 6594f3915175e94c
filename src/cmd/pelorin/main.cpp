// The program's entry: see startup.h.
#include "cmd/pelorin/startup.h"

int main(int argc, char** argv) { return pelorin::cmd::Main(argc, argv); }
