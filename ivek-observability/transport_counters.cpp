#include "ivek-observability/transport_counters.h"

namespace ivek {

TransportCounters& transport_counters() noexcept {
  static TransportCounters counters;
  return counters;
}

}  // namespace ivek
