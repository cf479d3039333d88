/*
 * Builds the option lists for workers and workspace and maps a stored value onto them.
 */
#include "choice_lists.h"

#include <cstdlib>

QVector<unsigned> threadChoices(unsigned hardwareThreads) {
  QVector<unsigned> choices;
  // Stops at 2 or 3, so the unsigned count cannot wrap: 5 gives 5, 3, then 1.
  for (unsigned n = hardwareThreads; n > 1; n -= 2) {
    choices.append(n);
  }
  choices.append(1);
  return choices;
}

QVector<unsigned> memoryChoices() { return {64, 128, 256, 512, 768, 1024, 1280, 1536, 1762, 2048}; }

unsigned nearestChoice(const QVector<unsigned>& choices, unsigned value) {
  unsigned best = choices.value(0, 1);
  for (unsigned choice : choices) {
    const auto distance = [value](unsigned c) { return c > value ? c - value : value - c; };
    if (distance(choice) < distance(best) || (distance(choice) == distance(best) && choice < best)) best = choice;
  }
  return best;
}
