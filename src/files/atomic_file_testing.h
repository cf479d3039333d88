#pragma once

// For tests: every AtomicFile opened after this call with true uses a named temporary file, as
// on a file system that cannot make a file without a name.
void useNamedTemporaryFiles(bool named);
