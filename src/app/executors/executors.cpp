#include "app/executors/executors.hpp"

namespace lumora::app::executors {

Executors::Executors(Sizes sizes) : pool_(sizes.blockingThreads, sizes.blockingQueue), io_(sizes.ioThreads) {}

Executors::~Executors() { Stop(); }

void Executors::Stop() {
  // First: these threads only finish what their owner left (see the
  // header), and an io handler may still be part of that.
  threads_.Stop();
  // Io handlers may hand work to the pool and pool jobs post their results
  // back; the io threads end first, so a late result is dropped with the
  // io_context's queue instead of running on a half-stopped process.
  io_.Stop();
  pool_.Stop();
  // Last: no peer is left to call into the stack (see the header).
  media_.Stop();
}

}  // namespace lumora::app::executors
