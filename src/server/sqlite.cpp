#include "server/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace qt::server {
namespace {

// SQLite writes each frame of the write-ahead log as two writes (a 24-byte header, then the
// page), and every write is a system call that also updates the file's times: a commit of a
// dozen pages costs two dozen of them. This layer gathers a transaction's contiguous log
// writes in memory and writes them at once when the commit frame (the one whose header names
// the database size) is complete, inside the same write call, so a failure still fails the
// commit. Nobody reads log frames before their commit is published, which happens after that
// write returns; a read, size, sync, truncate or close of the log, or a write anywhere else in
// it, first writes out what is gathered, so the file's bytes are always what SQLite wrote.
// Frames of a transaction that is rolled back have no commit frame: every lock change on the
// shared index first writes out all that is gathered in the process, so a writer leaves
// nothing behind when it lets the next writer (of any process) at the same offsets.
constexpr const char* kVfsName = "qt-gather-log";
constexpr size_t kFrameHeaderBytes = 24;
constexpr size_t kMaxGathered = 4 * 1024 * 1024;
constexpr size_t kWritePiece = 64 * 1024;

struct GatherFile {
  sqlite3_file base;
  sqlite3_file* real;  // the wrapped file, in the same allocation after this struct
  bool log;            // the write-ahead log: its writes are gathered
  std::mutex mu;       // another connection's lock change may write out what is gathered
  std::string gathered;
  sqlite3_int64 gatheredAt;
  sqlite3_int64 commitPageAt;  // where the commit frame's page goes, or -1
  bool lost;  // gathered frames could not be written where no error could be returned
};

sqlite3_vfs gBase;  // the default VFS, copied at registration
sqlite3_vfs gVfs;
std::mutex gLogsMu;
std::vector<GatherFile*> gLogs;  // the open logs of this process

GatherFile* self(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }
const sqlite3_io_methods* realMethods(GatherFile* f) { return f->real->pMethods; }

// In pieces: the default VFS takes writes of less than 128 KiB (the size of a page at most).
int writeGathered(GatherFile* f) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->gathered.size() && rc == SQLITE_OK; done += kWritePiece) {
    size_t n = std::min(kWritePiece, f->gathered.size() - done);
    rc = realMethods(f)->xWrite(f->real, f->gathered.data() + done, static_cast<int>(n),
                                f->gatheredAt + static_cast<sqlite3_int64>(done));
  }
  f->gathered.clear();
  return rc;
}

bool isCommitFrameHeader(const void* buf, int amount) {
  if (amount != static_cast<int>(kFrameHeaderBytes)) return false;
  unsigned char size[4];
  std::memcpy(size, static_cast<const unsigned char*>(buf) + 4, sizeof(size));
  return (size[0] | size[1] | size[2] | size[3]) != 0;
}

int gatherWrite(GatherFile* f, const void* buf, int amount, sqlite3_int64 offset) {
  bool follows = f->gathered.empty() ||
                 offset == f->gatheredAt + static_cast<sqlite3_int64>(f->gathered.size());
  if (!follows || f->gathered.size() + static_cast<size_t>(amount) > kMaxGathered) {
    if (int rc = writeGathered(f); rc != SQLITE_OK) return rc;
  }
  if (f->gathered.empty()) f->gatheredAt = offset;
  f->gathered.append(static_cast<const char*>(buf), static_cast<size_t>(amount));
  if (isCommitFrameHeader(buf, amount)) {
    f->commitPageAt = offset + amount;
  } else if (offset == f->commitPageAt) {
    f->commitPageAt = -1;
    if (f->lost) {
      // Earlier frames of this transaction never reached the file: it must not commit.
      f->lost = false;
      f->gathered.clear();
      return SQLITE_IOERR_WRITE;
    }
    return writeGathered(f);
  }
  return SQLITE_OK;
}

// Writes out a log's gathered bytes before another use of the file; a no-op for other files.
int flush(GatherFile* f) {
  if (!f->log) return SQLITE_OK;
  std::lock_guard lock(f->mu);
  return writeGathered(f);
}

void flushAllLogs() {
  std::lock_guard all(gLogsMu);
  for (GatherFile* f : gLogs) {
    std::lock_guard lock(f->mu);
    if (writeGathered(f) != SQLITE_OK) f->lost = true;
  }
}

int xClose(sqlite3_file* file) {
  GatherFile* f = self(file);
  if (f->log) {
    std::lock_guard all(gLogsMu);
    gLogs.erase(std::find(gLogs.begin(), gLogs.end(), f));
  }
  int flushed = flush(f);
  int rc = realMethods(f)->xClose(f->real);
  f->~GatherFile();
  return flushed != SQLITE_OK ? flushed : rc;
}
int xRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  GatherFile* f = self(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xRead(f->real, buf, amount, offset);
}
int xWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  GatherFile* f = self(file);
  if (!f->log) return realMethods(f)->xWrite(f->real, buf, amount, offset);
  std::lock_guard lock(f->mu);
  return gatherWrite(f, buf, amount, offset);
}
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  GatherFile* f = self(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags) {
  GatherFile* f = self(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (f->log) {
    std::lock_guard lock(f->mu);
    if (f->lost) {
      f->lost = false;
      return SQLITE_IOERR_WRITE;
    }
  }
  return realMethods(f)->xSync(f->real, flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  GatherFile* f = self(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileSize(f->real, size);
}
int xLock(sqlite3_file* file, int level) {
  return realMethods(self(file))->xLock(self(file)->real, level);
}
int xUnlock(sqlite3_file* file, int level) {
  return realMethods(self(file))->xUnlock(self(file)->real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return realMethods(self(file))->xCheckReservedLock(self(file)->real, out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
  GatherFile* f = self(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xFileControl(f->real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
  return realMethods(self(file))->xSectorSize(self(file)->real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
  return realMethods(self(file))->xDeviceCharacteristics(self(file)->real);
}
int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return realMethods(self(file))->xShmMap(self(file)->real, page, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  flushAllLogs();
  return realMethods(self(file))->xShmLock(self(file)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) { realMethods(self(file))->xShmBarrier(self(file)->real); }
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realMethods(self(file))->xShmUnmap(self(file)->real, deleteFlag);
}

// Version 2 methods: memory-mapped reads (version 3) are left out, so SQLite reads pages
// through xRead, which sees everything written.
const sqlite3_io_methods kMethods = {2,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     nullptr,
                                     nullptr};

constexpr size_t realOffset() { return (sizeof(GatherFile) + 15) & ~size_t{15}; }

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = new (file) GatherFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realOffset());
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->commitPageAt = -1;
  int rc = gBase.xOpen(&gBase, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~GatherFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->base.pMethods = &kMethods;
  if (f->log) {
    std::lock_guard all(gLogsMu);
    gLogs.push_back(f);
  }
  return SQLITE_OK;
}

bool registerGatherVfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return false;
  gBase = *base;
  gVfs = *base;
  gVfs.zName = kVfsName;
  gVfs.szOsFile = static_cast<int>(realOffset()) + base->szOsFile;
  gVfs.pNext = nullptr;
  gVfs.xOpen = xOpen;
  return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
}

// The gathering layer when it could be set up, else SQLite's default.
const char* vfsName() {
  static const bool registered = registerGatherVfs();
  return registered ? kVfsName : nullptr;
}

}  // namespace

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(ErrorKind::kIo,
               std::string("sqlite: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_.get())));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return row.error();
    }
    if (!*row) break;
  }
  reset();
  return ok();
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int Statement::columns() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_.get(), column);
  int size = sqlite3_column_bytes(stmt_.get(), column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Database> Database::open(const std::string& path, bool readOnly) {
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The connection is shared between request threads; callers serialize its use.
  flags |= SQLITE_OPEN_FULLMUTEX;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfsName());
  Database db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error(ErrorKind::kIo, "open database " + path + ": " + why);
  }
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Status Database::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok();
  std::string why = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Error(ErrorKind::kIo, "sqlite: " + why);
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return lastError("prepare");
  return Statement(stmt);
}

int64_t Database::changes() const { return sqlite3_changes(db_.get()); }

Error Database::lastError(std::string_view context) const {
  return Error(ErrorKind::kIo, std::string(context) + ": sqlite: " + sqlite3_errmsg(db_.get()));
}

}  // namespace qt::server
