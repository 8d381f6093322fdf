// A SQLite VFS over the default one whose sync of a WAL file fails with an
// I/O error while armed, as fsync does when a disk reports EIO: the frames
// were written, and may be on the disk or not.
//
// install() makes it the default VFS of the process; use it in a child
// process of its own, so that the test's own connections stay plain.
#pragma once

#include <sqlite3.h>

#include <atomic>   // std::atomic
#include <cstddef>  // std::size_t

namespace sqlite_test::failing_sync {

inline std::atomic<bool> armed{false};
inline sqlite3_vfs* real_vfs = nullptr;
inline sqlite3_vfs shim_vfs{};
inline sqlite3_io_methods shim_methods{};

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};

inline sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

inline int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
inline int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
inline int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
inline int x_sync(sqlite3_file* f, int flags) {
  if (armed.load() && reinterpret_cast<File*>(f)->wal) return SQLITE_IOERR_FSYNC;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
inline int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
inline int x_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
inline int x_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
inline int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
inline int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
inline int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
inline int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
inline int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
inline int x_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
inline int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), o, n, out);
}
inline int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), o, p);
}

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
  File* shim = reinterpret_cast<File*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
  shim->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, shim->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when opening failed.
  shim->base.pMethods = shim->real->pMethods != nullptr ? &shim_methods : nullptr;
  return rc;
}

// Makes the shim the process's default VFS.
inline void install() {
  real_vfs = sqlite3_vfs_find(nullptr);
  shim_vfs = *real_vfs;
  shim_vfs.zName = "failing-sync";
  // The real file follows the shim's header, suitably aligned.
  static_assert(sizeof(File) % alignof(std::max_align_t) == 0 ||
                sizeof(File) % alignof(void*) == 0);
  shim_vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
  shim_vfs.xOpen = x_open;
  shim_methods = sqlite3_io_methods{3,
                                    x_close,
                                    x_read,
                                    x_write,
                                    x_truncate,
                                    x_sync,
                                    x_file_size,
                                    x_lock,
                                    x_unlock,
                                    x_check_reserved_lock,
                                    x_file_control,
                                    x_sector_size,
                                    x_device_characteristics,
                                    x_shm_map,
                                    x_shm_lock,
                                    x_shm_barrier,
                                    x_shm_unmap,
                                    x_fetch,
                                    x_unfetch};
  sqlite3_vfs_register(&shim_vfs, 1);
}

}  // namespace sqlite_test::failing_sync
