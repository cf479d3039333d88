#pragma once
// Moved to common/; this forwarder goes away once every include names the new place.
#include "common/shape.h"
