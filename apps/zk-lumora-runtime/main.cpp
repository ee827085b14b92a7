// zk-lumora-runtime: the remote-access runtime. Its components are chosen in
// src/app/composition; the entry point picks the role.

#include "entry/dispatch/dispatch.hpp"
#include "entry/runtime_body/runtime_body.hpp"

int main(int argc, char** argv) {
  return lumora::entry::dispatch::Main(argc, argv, lumora::entry::runtime_body::Hooks());
}
