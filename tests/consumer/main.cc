// Identifies the file named on the command line through the installed
// library and prints "outcome FORMAT", FORMAT being "-" when there is none.
// Exits 0 when the file was read (identified or not), 1 when it was not, 2
// on a wrong command line.
#include <tolve/identify.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolve_consumer FILE\n");
    return 2;
  }
  tolve::Identification id = tolve::identify_path(argv[1]);
  std::printf("%d %s\n", id.outcome, id.format != nullptr ? id.format : "-");
  return id.outcome == tolve::kOutcomeNotOpened ? 1 : 0;
}
