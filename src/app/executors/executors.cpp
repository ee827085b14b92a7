#include "app/executors/executors.hpp"

namespace lumora::app {

Executors::Executors(Sizes sizes) : io_(sizes.ioThreads), pool_(sizes.blockingThreads, sizes.blockingQueue) {}

Executors::~Executors() { Stop(); }

void Executors::Stop() {
  // Io handlers may hand work to the pool and pool jobs post their results
  // back; the io threads end first, so a late result is dropped with the
  // io_context's queue instead of running on a half-stopped process.
  io_.Stop();
  pool_.Stop();
}

}  // namespace lumora::app
