// Tolvo Zovazedez.
#include "app/run.hpp"

int main(int argc, char** argv) {
  return zovazizor::app::run(argc, argv);
}
