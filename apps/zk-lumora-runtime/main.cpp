// zk-lumora-runtime: the remote-access runtime.

#include "entry/dispatch/dispatch.hpp"
#include "zk-lumora-runtime/program.hpp"

int main(int argc, char** argv) {
  return lumora::dispatch::Main(argc, argv, lumora::program::ProgramHooks());
}
