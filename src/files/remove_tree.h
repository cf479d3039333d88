#pragma once

#include <QString>

// Removes the folder at `path` with everything in it. It works from open folders down, so a
// tree deeper than the longest path the system takes goes too; links are removed, never
// followed, and nothing mounted inside (another file system, or a bind mount of a folder
// elsewhere) is touched, nor anything when the folder itself is mounted on. True when nothing
// is left (also when there was nothing); on false, whatever could go is gone.
bool removeTree(const QString& path);

// Whether `path` is a folder something is mounted on, which a removal leaves whole.
bool isMountPoint(const QString& path);
