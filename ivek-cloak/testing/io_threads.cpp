#include "ivek-cloak/testing/io_threads.h"

namespace ivek::testing {

IoThreads::IoThreads() {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  for (auto& t : threads_) t.join();
}

}  // namespace ivek::testing
