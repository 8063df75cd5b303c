#include "ivek-routing/config.h"

namespace ivek {

std::string render_action(const ActionConfig& action) {
  if (action.kind == "proxy" || action.kind == "chain") {
    return action.kind + "(" + action.upstream.value_or("") + ")";
  }
  return action.kind;
}

}  // namespace ivek
