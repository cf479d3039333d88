#pragma once

#include <QByteArray>

// The temporaries that AtomicFile and WorkingFolder make beside a file, and the two ways one goes
// when its writer cannot remove it: a caught SIGINT, SIGTERM or SIGHUP removes those of this
// process before the process ends by the signal, and the next writer beside the same file
// removes those that no live process holds. A temporary is named "." + the file's name + "." +
// six letters or digits + ".partial", which a user's own ".name.backup" or ".name.orig" never
// matches, and its writer holds an exclusive lock on it while it exists.
namespace temporaries {

enum class Kind { File, Folder };

// "." + the name + ".", the name cut (at a whole UTF-8 character) so that a temporary's name fits
// where the file's own fits.
QByteArray prefixFor(QByteArray fileName);
QByteArray randomName(const QByteArray& directory, const QByteArray& prefix);

// Until `forget`, a caught signal removes the temporary `name` before the process ends. -1 when
// there are more at once than the handler has room for: only the next writer removes that one.
int removeOnSignal(const QByteArray& name, Kind kind);
void forget(int removalSlot);

// Makes a temporary of the kind under a fresh name, removed on a caught signal as by
// removeOnSignal, and takes its lock; the descriptor, or -1 with errno set. A file is opened for
// writing.
int create(const QByteArray& directory, const QByteArray& prefix, Kind kind, QByteArray* name, int* removalSlot);

// Removes the temporaries of either kind beside the file that no live process holds.
void removeStale(const QByteArray& directory, const QByteArray& prefix);

// Removes a folder that `create` made, with the files in it. Async-signal-safe.
void removeFolder(const char* path);

// Takes an exclusive lock, waiting as long as another holds it.
void lock(int fd);

}  // namespace temporaries
