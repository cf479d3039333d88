#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "model_management/install_lock.h"
#include "model_management/model_files.h"
#include "model_management/model_manager.h"

namespace {
struct ReaderFree {
  void operator()(archive* a) const {
    archive_read_close(a);
    archive_read_free(a);
  }
};
struct WriterFree {
  void operator()(archive* a) const {
    archive_write_close(a);
    archive_write_free(a);
  }
};

struct DeviceSource {
  QIODevice* device;
  QByteArray buffer;
};

la_ssize_t readDevice(archive* a, void* data, const void** block) {
  auto* source = static_cast<DeviceSource*>(data);
  source->buffer.resize(10240);
  const qint64 got = source->device->read(source->buffer.data(), source->buffer.size());
  if (got < 0) {
    archive_set_error(a, EIO, "%s", source->device->errorString().toUtf8().constData());
    return -1;
  }
  *block = source->buffer.constData();
  return la_ssize_t(got);
}

QString text(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

// A relative path whose components stay inside the destination: no "..", no empty start.
bool staysInside(const QString& path) {
  if (path.isEmpty() || path.startsWith('/')) return false;
  for (const QString& part : path.split('/', Qt::SkipEmptyParts))
    if (part == "..") return false;
  return true;
}

QString tr(const char* text) { return QCoreApplication::translate("ModelManager", text); }

QString entryName(archive_entry* entry) {
  return text(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry) : archive_entry_pathname(entry));
}

// A package holds only files and folders: a link of any kind can be chained or aimed to lead
// out of the model folder however its text looks, and devices, FIFOs and sockets are no part
// of a model. Empty when the entry's kind is allowed.
QString kindRefusal(archive_entry* entry) {
  const QString name = entryName(entry);
  if (!staysInside(name)) return QString("the entry %1 lies outside the model directory").arg(name);
  if (archive_entry_hardlink(entry)) return QString("the entry %1 is a hard link").arg(name);
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR: return {};
    case AE_IFLNK: return QString("the entry %1 is a symbolic link").arg(name);
    case AE_IFCHR:
    case AE_IFBLK: return QString("the entry %1 is a device").arg(name);
    case AE_IFIFO: return QString("the entry %1 is a FIFO").arg(name);
    case AE_IFSOCK: return QString("the entry %1 is a socket").arg(name);
    default: return QString("the entry %1 is neither a file nor a directory").arg(name);
  }
}

// Running totals of what a package unpacks to, against the manager's bounds.
struct Tally {
  qint64 entries = 0;
  qint64 bytes = 0;

  // Counts the entry in; a message when that takes the package over a bound.
  QString add(archive_entry* entry) {
    if (++entries > ModelManager::maxPackageEntries)
      return tr("The model archive holds more than %1 files and folders; it is refused.")
          .arg(ModelManager::maxPackageEntries);
    // The full size, holes of a sparse file included: that is what the file reads back as.
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0 || size > ModelManager::maxPackageBytes - bytes)
      return tr("The model archive unpacks to more than %1 bytes; it is refused.").arg(ModelManager::maxPackageBytes);
    bytes += size;
    return {};
  }
};

constexpr int longestPath = PATH_MAX - 1;  // the end mark takes the last byte

// The installed model's folder: named after the package and the second it is made in.
QString modelFolderName(const QString& packageName) {
  return packageDirectoryName(packageName) + "-" + QString::number(QDateTime::currentMSecsSinceEpoch() / 1000);
}

QString pathRefusal(const QString& name, QString path) {
  while (path.endsWith('/')) path.chop(1);
  const int bytes = path.toUtf8().size();
  if (bytes <= longestPath) return {};
  return tr("The model archive is refused: the entry %1 would lie at a path of %2 bytes, longer than the %3 bytes a "
            "path may have.")
      .arg(shortenedName(name))
      .arg(bytes)
      .arg(longestPath);
}

// What names and paths the file system takes below a folder. libarchive's writer reaches a
// longer path in steps, but the model could then be neither loaded nor removed by its paths.
struct Room {
  explicit Room(const QString& folder) : root(folder) {
    const long most = ::pathconf(folder.toUtf8().constData(), _PC_NAME_MAX);
    longestName = most > 0 ? most : NAME_MAX;
  }

  // A message when the entry does not fit below the folder.
  QString refusal(const QString& name) const {
    for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
      const int bytes = part.toUtf8().size();
      if (bytes > longestName)
        return tr("The model archive is refused: the entry %1 has a name of %2 bytes, longer than the %3 bytes a file "
                  "name may have.")
            .arg(shortenedName(name))
            .arg(bytes)
            .arg(longestName);
    }
    return pathRefusal(name, root + "/" + name);
  }

  QString root;
  long longestName;
};

// A reader over the device from its start: tar, optionally gzip-compressed. Null, with the
// reader's message in `message`, when it cannot be opened.
std::unique_ptr<archive, ReaderFree> openReader(DeviceSource& source, QString* message) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  if (!source.device->isSequential()) source.device->seek(0);
  if (archive_read_open(reader.get(), &source, nullptr, readDevice, nullptr) != ARCHIVE_OK) {
    *message = text(archive_error_string(reader.get()));
    return nullptr;
  }
  return reader;
}
}  // namespace

QString ModelManager::freeModelFolder(const QString& packageName) const {
  // Two installs within one second would meet at the same name; the later one takes a suffix.
  const QString base = dataDir.absolutePath() + "/" + modelFolderName(packageName);
  QString path = base;
  for (int n = 2; QFileInfo::exists(path); ++n) path = base + "-" + QString::number(n);
  return path;
}

bool ModelManager::folderNameFits(const QString& folder, const QString& packageName, long longestName) {
  const int bytes = QFileInfo(folder).fileName().toUtf8().size();
  if (bytes <= longestName) return true;
  emit error(tr("The model archive is refused: the file name %1 gives the model directory a name of %2 bytes, "
                "longer than the %3 bytes a file name may have.")
                 .arg(shortenedName(packageName))
                 .arg(bytes)
                 .arg(longestName));
  return false;
}

QString commonPathPrefix(const QStringList& paths) {
  if (paths.isEmpty()) return {};
  QString prefix = paths.first();
  for (const QString& path : paths) {
    int n = 0;
    const int limit = std::min(prefix.size(), path.size());
    while (n < limit && prefix[n] == path[n]) ++n;
    prefix.truncate(n);
  }
  const int slash = prefix.lastIndexOf('/');
  return slash < 0 ? QString() : prefix.left(slash);
}

QString shortenedName(const QString& name) {
  if (name.size() <= 80) return name;
  int head = 60, tail = 17;
  // A character of two UTF-16 units on a cut goes whole, or a "?" would stand for its half.
  if (name[head - 1].isHighSurrogate() && name[head].isLowSurrogate()) --head;
  if (name[name.size() - tail].isLowSurrogate() && name[name.size() - tail - 1].isHighSurrogate()) --tail;
  return name.left(head) + "..." + name.right(tail);
}

QString packageDirectoryName(const QString& fileName) {
  const int suffix = fileName.indexOf(".tar.gz");
  QString name = suffix < 0 ? fileName : fileName.left(suffix);
  for (QChar& c : name)
    if (c == '/' || c == '\\' || c.category() == QChar::Other_Control) c = '_';
  while (name.startsWith('.')) name.remove(0, 1);
  return name.isEmpty() ? QString("model") : name;
}

void ModelManager::reportExtraction(const QString& call, const QString& message) {
  emit error(tr("Trouble while extracting language model after call to %1: %2").arg(call, message));
}

// An entry of a refused kind is reported like a failed write; one past the bounds by its own text.
bool ModelManager::refuseEntry(const QString& refusal, const QString& over) {
  if (!refusal.isEmpty())
    reportExtraction("archive_write_header()", refusal);
  else if (!over.isEmpty())
    emit error(over);
  else
    return false;
  return true;
}

bool ModelManager::checkArchive(QIODevice* file, const QString& destination) {
  // A first pass over the headers alone: a package that breaks a rule, or will not fit on the
  // disk, is refused before anything is written. Damage is left to the extraction to report.
  if (file->isSequential()) return true;  // cannot be read twice; the extraction checks alone
  DeviceSource source{file, {}};
  QString message;
  std::unique_ptr<archive, ReaderFree> reader = openReader(source, &message);
  if (!reader) return true;
  Tally tally;
  const Room room(destination);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;  // the end, or damage for the extraction to report
    QString over = tally.add(entry);
    if (over.isEmpty()) over = room.refusal(entryName(entry));
    if (refuseEntry(kindRefusal(entry), over)) return false;
    if (archive_read_data_skip(reader.get()) < ARCHIVE_WARN) break;
  }
  // Room for the bytes, and for each entry's last block.
  const qint64 needed = tally.bytes + tally.entries * 4096;
  const qint64 available = QStorageInfo(destination).bytesAvailable();
  if (available >= 0 && needed > available) {
    emit error(tr("The model archive unpacks to %1 bytes, but only %2 bytes are free in %3.")
                   .arg(tally.bytes)
                   .arg(available)
                   .arg(dataDir.absolutePath()));
    return false;
  }
  return true;
}

bool ModelManager::extractArchive(QIODevice* file, const QString& destination, QStringList& extracted) {
  // Entries are written under the destination's full path; the process's working directory,
  // which other threads resolve relative paths against, is left alone.
  if (!file->isOpen() && !file->open(QIODevice::ReadOnly)) {
    reportExtraction("QIODevice::open()", file->errorString());
    return false;
  }
  if (!checkArchive(file, destination)) return false;
  QStringList names;
  const bool ok = extractTarGz(file, destination, names);
  for (const QString& name : names) extracted.append(destination + "/" + name);
  return ok;
}

bool ModelManager::extractTarGz(QIODevice* file, const QString& destination, QStringList& names) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  DeviceSource source{file, {}};
  QString message;
  std::unique_ptr<archive, ReaderFree> reader = openReader(source, &message);
  if (!reader) {
    reportExtraction("archive_read_open_filename()", message);
    return false;
  }
  // Canonical, so that the writer's check for paths through links is not tripped by a link in
  // the data directory's own path.
  const QString root = QFileInfo(destination).canonicalFilePath();
  // The same rules as the first pass, enforced again on what is actually written.
  Tally tally;
  const Room room(root);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_OK) {
      // Short of a warning there is no entry to use: a header that fails its checksum, say,
      // leaves one without a name.
      if (r != ARCHIVE_WARN) {
        reportExtraction(
            "archive_read_next_header()",
            tr("the model archive is damaged or cannot be read: %1").arg(text(archive_error_string(reader.get()))));
        return false;
      }
      qWarning() << "archive_read_next_header():" << text(archive_error_string(reader.get()));
    }

    // One refused entry refuses the package: a model with a file missing is no model.
    const QString name = entryName(entry);
    QString over = tally.add(entry);
    if (over.isEmpty()) over = room.refusal(name);
    if (refuseEntry(kindRefusal(entry), over)) return false;
    const bool isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
    // Plain permissions: a folder the package made unreadable or unwritable could not be
    // removed again, and nothing in a model is to be run.
    archive_entry_set_perm(entry, isDirectory ? 0755 : 0644);
    archive_entry_set_pathname_utf8(entry, (root + "/" + name).toUtf8().constData());

    const int w = archive_write_header(writer.get(), entry);
    if (w < ARCHIVE_OK) {
      reportExtraction("archive_write_header()", text(archive_error_string(writer.get())));
      return false;
    }
    names.append(name);
    const la_int64_t declared = archive_entry_size(entry);
    if (!isDirectory && declared > 0) {
      for (;;) {
        const void* buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(reader.get(), &buffer, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) {
          reportExtraction("archive_read_data_block()", text(archive_error_string(reader.get())));
          return false;
        }
        // Nothing lands beyond the size that was counted.
        if (offset < 0 || la_int64_t(size) > declared || offset > declared - la_int64_t(size)) {
          reportExtraction("archive_read_data_block()",
                           QString("the entry %1 holds more data than its header declares").arg(name));
          return false;
        }
        if (archive_write_data_block(writer.get(), buffer, size, offset) != ARCHIVE_OK) {
          reportExtraction("archive_write_data_block()", text(archive_error_string(writer.get())));
          return false;
        }
      }
    }
    const int f = archive_write_finish_entry(writer.get());
    if (f < ARCHIVE_OK) {
      if (f < ARCHIVE_WARN) {
        reportExtraction("archive_write_finish_entry()", text(archive_error_string(writer.get())));
        return false;
      }
      qWarning() << "archive_write_finish_entry():" << text(archive_error_string(writer.get()));
    }
  }
}

bool ModelManager::validateModelInfo(const QString& directory) {
  QString message;
  const QJsonObject info = readModelInfo(directory, &message);
  if (info.isEmpty()) {
    emit error(message);
    return false;
  }
  if (!parseModelInfo(info, ModelOrigin::Local, &message)) {
    emit error(tr("The model_info.json in %1 contains errors: %2").arg(directory, message));
    return false;
  }
  return true;
}

std::optional<Model> ModelManager::installPackage(QFile* file, const ModelMeta& meta, QString name) {
  if (name.isEmpty()) name = QFileInfo(file->fileName()).fileName();
  // One install at a time per data directory, across processes: two at once would each keep
  // their own copy, and each would take the other's staging folder for a killed one.
  const InstallLock lock(dataDir.absolutePath());
  if (lock.busy()) {
    emit error(tr("Another model is being installed into %1 right now; try again when that install has finished.")
                   .arg(dataDir.absolutePath()));
    return std::nullopt;
  }
  // The model's folder is named now, with the suffix a name already taken calls for: a name the
  // file system cannot take would otherwise fail only at the last step, after the whole extraction.
  const long longestName = Room(dataDir.absolutePath()).longestName;
  QString finalPath = freeModelFolder(name);
  if (!folderNameFits(finalPath, name, longestName)) return std::nullopt;
  if (lock.held()) removeStaleStaging();
  QTemporaryDir temporary(dataDir.absoluteFilePath("extracting-XXXXXXX"));
  if (!temporary.isValid()) {
    emit error(tr("Could not create temporary directory in %1 to extract the model archive to.").arg(dataDir.path()));
    return std::nullopt;
  }
  const QString temporaryPath = QFileInfo(temporary.path()).canonicalFilePath();
  QStringList extracted;
  if (!extractArchive(file, temporaryPath, extracted)) return std::nullopt;
  if (extracted.isEmpty()) {
    emit error(tr("Did not extract any files from the model archive."));
    return std::nullopt;
  }
  const QString prefix = commonPathPrefix(extracted);
  if (prefix.isEmpty() || !(prefix == temporaryPath || prefix.startsWith(temporaryPath + "/"))) {
    emit error(tr("Could not determine prefix path of extracted model."));
    return std::nullopt;
  }
  if (!validateModelInfo(prefix)) return std::nullopt;
  // Before the move, which makes the model visible: a copy without its origin would be listed
  // as another model of the same name.
  if (!writeModelMeta(meta, prefix)) {
    emit error(tr("Could not write %1/modelMeta.json.").arg(prefix));
    return std::nullopt;
  }

  // Other installs keep out while the lock is held, but a folder made by hand may have taken the name.
  if (QFileInfo::exists(finalPath)) {
    finalPath = freeModelFolder(name);
    if (!folderNameFits(finalPath, name, longestName)) return std::nullopt;
  }
  // The staging folder took every path; the model's own name may be longer.
  for (const QString& path : extracted) {
    const QString refusal = pathRefusal(path.mid(temporaryPath.size() + 1), finalPath + path.mid(prefix.size()));
    if (!refusal.isEmpty()) {
      emit error(refusal);
      return std::nullopt;
    }
  }
  // The name was free a moment ago, and the install lock keeps other installs from taking it.
  if (::rename(QFile::encodeName(prefix).constData(), QFile::encodeName(finalPath).constData()) != 0) {
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    emit error(tr("Could not move extracted model from %1 to %2: %3.").arg(temporary.path(), finalPath, reason));
    return std::nullopt;
  }
  if (prefix == temporaryPath) temporary.setAutoRemove(false);

  std::optional<Model> model = parseModelInfo(readModelInfo(finalPath), ModelOrigin::Local);
  if (!model) {
    // It passed validation a moment ago; whatever changed it, leave no half-installed model.
    QDir(finalPath).removeRecursively();
    emit error(tr("The model moved to %1 could not be read back.").arg(finalPath));
    return std::nullopt;
  }
  model->path = finalPath;
  readModelMeta(*model, finalPath);

  // Every older copy goes, also one this process never listed: another process may have put it
  // there since this one started.
  const QString id = model->id();
  for (const QString& copy : managedCopiesOnDisk(id))
    if (copy != finalPath) removeModelFolder(copy);
  for (int row = localModels.size() - 1; row >= 0; --row)
    if (localModels[row].id() == id && !QFileInfo::exists(localModels[row].path)) removeRow(row);
  insertLocalModel(*model);
  updateAvailableModels();
  return model;
}
