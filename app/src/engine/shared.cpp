/*
 * Gives the optional services one null-tolerant front: logging does nothing, emitting answers
 * false and packs fall back to the built-in list.
 */
#include "engine/shared.h"

#include "engine/emitter.h"

namespace cv {

void Shared::log_line(std::string message) const {
  if (log) log->log(std::move(message));
}

bool Shared::emit(const std::string& event, const std::string& json) const {
  return emitter ? emitter->emit(event, json) : false;
}

std::vector<Pack> Shared::installed_packs() const {
  if (list_packs) return list_packs();
  return builtin_packs();
}

}  // namespace cv
