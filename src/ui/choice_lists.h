#pragma once

#include <QVector>

// Worker counts offered for `hardwareThreads`: n, n-2, ... while above 1, then 1.
QVector<unsigned> threadChoices(unsigned hardwareThreads);
// Engine workspace sizes per worker, in megabytes.
QVector<unsigned> memoryChoices();
// The entry of `choices` nearest to `value` (the smaller on a tie): a stored value outside the
// list, or 0, must not reach the engine as is.
unsigned nearestChoice(const QVector<unsigned>& choices, unsigned value);
