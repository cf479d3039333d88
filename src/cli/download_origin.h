#pragma once

#include "model_management/model.h"

// What is recorded with a model installed from a repository's download. Without it the installed
// model would not be known as the repository's: still offered as new, its updates never noticed.
ModelMeta downloadOrigin(const Model& offered);
