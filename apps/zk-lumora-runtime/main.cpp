// zk-lumora-runtime: the remote-access runtime.

#include "entry/dispatch/dispatch.hpp"
#include "entry/runtime_body/runtime_body.hpp"

int main(int argc, char** argv) {
  lumora::dispatch::Hooks hooks;
  hooks.runtimeBody = [] { return lumora::runtime_body::run(); };
  return lumora::dispatch::Main(argc, argv, hooks);
}
