/*
 * Turns a state into the health answer by the first rule that applies: stopping, then a missing
 * document against the start grace, then the document's age against its own interval.
 */
#include "health.h"

namespace vzprom {

Verdict Judge(const HealthState& state) {
  if (state.stopping) return {503, "the core is stopping"};
  if (!state.hasDocument) {
    if (state.sinceOpenMs <= state.startGraceMs) return {};
    return {503, "no statistics document in the " +
                     std::to_string(state.sinceOpenMs / 1000) +
                     " s since the start: the dispatch loop is stalled, or "
                     "the core posts none"};
  }
  // Tenths keep this in integers: at a 10000 ms interval, 25000 ms gives 250000 on both sides and
  // still passes.
  if (state.sinceDocumentMs * 10 <= state.intervalMs * kLateIntervalsTenths) {
    return {};
  }
  return {503, "no statistics document for " +
                   std::to_string(state.sinceDocumentMs / 1000) +
                   " s: the dispatch loop is stalled"};
}

}  // namespace vzprom
