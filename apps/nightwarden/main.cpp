// nightwarden: the daily reboot service of the runtime.

#include "nightwarden/main_flow/main_flow.hpp"

int main(int argc, char** argv) {
  return lumora::nightwarden::main_flow::Main(argc, argv, lumora::nightwarden::main_flow::ProductionHooks());
}
