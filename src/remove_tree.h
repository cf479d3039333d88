#pragma once

#include <QString>

// Removes the folder at `path` with everything in it. It works from open folders down, so a
// tree deeper than the longest path the system takes goes too; links are removed, never
// followed, and nothing on another file system mounted inside is touched. True when nothing
// is left (also when there was nothing); on false, whatever could go is gone.
bool removeTree(const QString& path);
