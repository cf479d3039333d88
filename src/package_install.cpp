/*
 * Installs a model from a gzipped tar archive into the data directory. installPackage has the
 * archive unpacked into a temporary directory, where every entry is checked before it is written,
 * finds the folder that holds the model, validates it there and only then renames it to its final
 * name. Older copies of the same model are deleted after the new one has been read back from its
 * final place. A failure emits an error signal and yields false or no model; before the rename,
 * the temporary directory's destructor clears what was unpacked.
 */
#include <archive.h>
#include <archive_entry.h>

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "model_files.h"
#include "model_manager.h"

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

// The buffer lives here because libarchive goes on reading the block after readDevice has
// returned; it must last until the next call.
struct DeviceSource {
  QIODevice* device;
  QByteArray buffer;
};

la_ssize_t readDevice(archive* a, void* data, const void** block) {
  auto* source = static_cast<DeviceSource*>(data);
  source->buffer.resize(10240);
  // A read of 0 bytes is passed on as 0, which libarchive takes as the end of the archive; only a
  // negative count is an error.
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
  // Any ".." is refused, even in "a/../b", which would end up inside; "./a" and "a//b" pass.
  for (const QString& part : path.split('/', Qt::SkipEmptyParts))
    if (part == "..") return false;
  return true;
}

// Where a symbolic link at `entry` pointing to `target` leads, relative to the destination;
// false when it leaves it.
bool linkStaysInside(const QString& entry, const QString& target) {
  if (target.isEmpty() || target.startsWith('/')) return false;
  // The walk is on the text alone, with a stack of folder names. From "m/lib/a" the stack is m,
  // lib: target "../b" leads to m/b and passes, while "../../../b" finds the stack empty at the
  // third ".." and fails.
  QStringList parts = entry.split('/', Qt::SkipEmptyParts);
  if (!parts.isEmpty()) parts.removeLast();  // the link's own directory
  for (const QString& part : target.split('/', Qt::SkipEmptyParts)) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.isEmpty()) return false;
      parts.removeLast();
    } else {
      parts.append(part);
    }
  }
  return true;
}
}  // namespace

QString commonPathPrefix(const QStringList& paths) {
  if (paths.isEmpty()) return {};
  QString prefix = paths.first();
  for (const QString& path : paths) {
    int n = 0;
    const int limit = std::min(prefix.size(), path.size());
    while (n < limit && prefix[n] == path[n]) ++n;
    prefix.truncate(n);
  }
  // Cut back to a whole folder, as the common characters can end inside a name: "/t/m/a1" and
  // "/t/m/a2" share "/t/m/a", which gives "/t/m".
  const int slash = prefix.lastIndexOf('/');
  return slash < 0 ? QString() : prefix.left(slash);
}

// "en-de.tar.gz" gives "en-de" and "../x.tar.gz" gives "_x": separators become underscores first,
// then leading dots go. ".tar.gz" leaves nothing and falls back to "model".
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

bool ModelManager::extractArchive(QIODevice* file, const QString& destination, QStringList& extracted) {
  // Entries are written under the destination's full path; the process's working directory,
  // which other threads resolve relative paths against, is left alone.
  QStringList names;
  const bool ok = extractTarGz(file, destination, names);
  for (const QString& name : names) extracted.append(destination + "/" + name);
  return ok;
}

bool ModelManager::extractTarGz(QIODevice* file, const QString& destination, QStringList& names) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  // Pathnames are made absolute below, so the flag that refuses absolute ones is not set. The
  // symlink flag stops an entry from being written through a link that an earlier entry made.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  if (!file->isOpen() && !file->open(QIODevice::ReadOnly)) {
    reportExtraction("QIODevice::open()", file->errorString());
    return false;
  }
  // The caller may have left the position at the end, after writing a download for instance; a
  // sequential device cannot go back and is read from where it stands.
  if (!file->isSequential()) file->seek(0);
  DeviceSource source{file, {}};
  if (archive_read_open(reader.get(), &source, nullptr, readDevice, nullptr) != ARCHIVE_OK) {
    reportExtraction("archive_read_open_filename()", text(archive_error_string(reader.get())));
    return false;
  }
  // Canonical, so that the writer's check for paths through links is not tripped by a link in
  // the data directory's own path.
  const QString root = QFileInfo(destination).canonicalFilePath();

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    // The end is a positive code, so the error test below would not catch it. An archive without
    // entries ends here as a success; installPackage turns that into an error.
    if (r == ARCHIVE_EOF) return true;
    if (r < ARCHIVE_OK) {
      if (r < ARCHIVE_WARN) {
        reportExtraction("archive_read_next_header()", text(archive_error_string(reader.get())));
        return false;
      }
      qWarning() << "archive_read_next_header():" << text(archive_error_string(reader.get()));
    }

    // One refused entry refuses the package: a model with a file missing is no model.
    const QString name = text(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry)
                                                                  : archive_entry_pathname(entry));
    const mode_t type = archive_entry_filetype(entry);
    // A tar hard link names its target from the root of the archive, a symbolic link from its own
    // folder, hence the two different tests.
    const QString hardlink = text(archive_entry_hardlink(entry));
    QString refusal;
    if (!staysInside(name)) refusal = QString("the entry %1 lies outside the model directory").arg(name);
    else if (!hardlink.isEmpty() && !staysInside(hardlink))
      refusal = QString("the entry %1 links to %2 outside the model directory").arg(name, hardlink);
    else if (type == AE_IFLNK && !linkStaysInside(name, text(archive_entry_symlink(entry))))
      refusal = QString("the link %1 points to %2 outside the model directory")
                    .arg(name, text(archive_entry_symlink(entry)));
    else if (hardlink.isEmpty() && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      refusal = QString("the entry %1 is neither a file, a directory nor a link").arg(name);
    if (!refusal.isEmpty()) {
      reportExtraction("archive_write_header()", refusal);
      return false;
    }
    // Only now, after the tests on the relative names. A symbolic link's target stays as it is,
    // relative, so that it still holds after installPackage renames the folder.
    archive_entry_set_pathname_utf8(entry, (root + "/" + name).toUtf8().constData());
    if (!hardlink.isEmpty()) archive_entry_set_hardlink_utf8(entry, (root + "/" + hardlink).toUtf8().constData());

    const int w = archive_write_header(writer.get(), entry);
    if (w < ARCHIVE_OK) {
      reportExtraction("archive_write_header()", text(archive_error_string(writer.get())));
      return false;
    }
    names.append(name);
    if (archive_entry_size(entry) > 0) {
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
        // Each block goes to its own offset, so gaps in a sparse file are kept.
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
  // Inside the data directory, so that the move at the end is a rename on one file system; across
  // two a folder could not be renamed.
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
  // The package's own top folder if its entries share one, else the temporary directory itself.
  const QString prefix = commonPathPrefix(extracted);
  // The added slash matters: with "/d/extracting-ab", a prefix "/d/extracting-abc" must not count
  // as inside.
  if (prefix.isEmpty() || !(prefix == temporaryPath || prefix.startsWith(temporaryPath + "/"))) {
    emit error(tr("Could not determine prefix path of extracted model."));
    return std::nullopt;
  }
  if (!validateModelInfo(prefix)) return std::nullopt;

  // Two installs within one second would meet at the same name; the later one takes a suffix.
  const QString base = dataDir.absolutePath() + "/" + packageDirectoryName(name) + "-" +
                       QString::number(QDateTime::currentMSecsSinceEpoch() / 1000);
  QString finalPath = base;
  for (int n = 2; QFileInfo::exists(finalPath); ++n) finalPath = base + "-" + QString::number(n);
  if (!QDir().rename(prefix, finalPath)) {
    emit error(tr("Could not move extracted model from %1 to %2.").arg(temporary.path(), finalPath));
    return std::nullopt;
  }
  // When the temporary directory itself was moved, there is nothing left to remove at its old
  // path; otherwise what remains of it still goes.
  if (prefix == temporaryPath) temporary.setAutoRemove(false);

  std::optional<Model> model = parseModelInfo(readModelInfo(finalPath), ModelOrigin::Local);
  if (!model) {
    // It passed validation a moment ago; whatever changed it, leave no half-installed model.
    QDir(finalPath).removeRecursively();
    emit error(tr("The model moved to %1 could not be read back.").arg(finalPath));
    return std::nullopt;
  }
  model->path = finalPath;
  writeModelMeta(meta, finalPath);
  readModelMeta(*model, finalPath);

  // A copy, because deleting may change localModels during the loop. The new model is inserted
  // afterwards, so it cannot match itself here.
  const QList<Model> installed = localModels;
  for (const Model& other : installed)
    if (other.isSameModel(*model) && isManagedModel(other)) deleteInstalledModel(other);
  insertLocalModel(*model);
  updateAvailableModels();
  return model;
}
