#pragma once

#include <QFile>
#include <QString>

// How openRegularFile went.
enum class RegularFile { Opened, Missing, NotRegular, Failed };

// Opens `file` on `path` for reading when the path names a regular file, links followed. A
// pipe, a device or a folder is `NotRegular` and never opened as such: opening a pipe waits for
// a writer, and opening a device can have effects of its own. `Failed` leaves the system's
// reason in `reason`.
RegularFile openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode = QIODevice::ReadOnly,
                            QString* reason = nullptr);

// Whether something that is not a regular file stands at `path`, links followed; false when
// nothing does.
bool isOtherThanARegularFile(const QString& path);
