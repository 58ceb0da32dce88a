// SPDX-License-Identifier: MIT
// A SQLite VFS for tests: a shim over the default one that passes every call
// through, until a test arms it to fail the writes (or syncs) of the files
// whose path contains a given text, with an I/O error or a full disk, or to
// end the process the moment a commit is complete, as a kill would. It
// also counts the syncs of the files whose path contains another text.
// Installed once as the process's default VFS, so the store's connections
// opened afterwards go through it; production code knows nothing of it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace zc::test {

class FaultVfs {
public:
    enum class Fault {
        kNone,
        kIoError,   // writes fail as a failing disk's do
        kDiskFull,  // writes fail as on a full file system
    };

    // The shim, made the default VFS on first use.
    static FaultVfs& Install() {
        static FaultVfs* vfs = new FaultVfs;  // connections may use it until the very end
        return *vfs;
    }

    // Fails every write and sync of the files whose path contains
    // path_part, after the first `after` of them have gone through.
    void Arm(Fault fault, const std::string& path_part, int after = 0) {
        std::lock_guard lock(mutex_);
        path_part_ = path_part;
        remaining_ = after;
        failures_ = 0;
        fault_.store(fault);
    }
    void Disarm() { fault_.store(Fault::kNone); }

    // The process ends with exit_code when SQLite lets go of the write lock
    // of a database whose path contains path_part: its transaction is
    // committed (or rolled back) and other connections see it, but the
    // process never returns from the commit. For a forked child.
    void ExitAtCommit(const std::string& path_part, int exit_code) {
        std::lock_guard lock(mutex_);
        exit_part_ = path_part;
        exit_code_.store(exit_code);
    }
    // The process ends with exit_code, or stops (SIGSTOP) for a negative
    // one, at its next write of a file whose path contains path_part: for
    // a WAL, as a commit begins, before anything of it is there. Once. For
    // a forked child.
    void StopAtWrite(const std::string& path_part, int exit_code) {
        std::lock_guard lock(mutex_);
        write_part_ = path_part;
        write_code_ = exit_code;
        write_armed_.store(true);
    }
    // Writes and syncs refused since Arm().
    int failures() const { return failures_.load(); }

    // Counts the syncs of the files whose path contains path_part from now on.
    void CountSyncs(const std::string& path_part) {
        std::lock_guard lock(mutex_);
        sync_part_ = path_part;
        syncs_ = 0;
    }
    int syncs() const { return syncs_.load(); }

private:
    struct File {
        sqlite3_file base;  // its methods are the shim's
        FaultVfs* vfs;
        char path[512];
        sqlite3_file* real;  // the default VFS's file, right behind this one
    };

    FaultVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.zName = "zc-fault";
        vfs_.pAppData = this;
        vfs_.xOpen = Open;
        vfs_.pNext = nullptr;
        methods_ = sqlite3_io_methods{};
        methods_.iVersion = 3;
        methods_.xClose = [](sqlite3_file* f) {
            File* file = Self(f);
            int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
            return rc;
        };
        methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
            return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
            Self(f)->vfs->Writing(Self(f));
            if (int rc = Self(f)->vfs->Refused(Self(f), SQLITE_IOERR_WRITE)) return rc;
            return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return Real(f)->pMethods->xTruncate(Real(f), size);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            Self(f)->vfs->Synced(Self(f));
            if (int rc = Self(f)->vfs->Refused(Self(f), SQLITE_IOERR_FSYNC)) return rc;
            return Real(f)->pMethods->xSync(Real(f), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return Real(f)->pMethods->xFileSize(Real(f), size);
        };
        methods_.xLock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); };
        methods_.xUnlock = [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return Real(f)->pMethods->xFileControl(Real(f), op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
        };
        methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            // Offset 0 is the write lock of a database in WAL mode.
            if (offset == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) Self(f)->vfs->Unlocking(Self(f));
            return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
            return Real(f)->pMethods->xShmUnmap(Real(f), remove);
        };
        methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
        };
        methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
        };
        sqlite3_vfs_register(&vfs_, 1);
    }

    static File* Self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* Real(sqlite3_file* f) { return Self(f)->real; }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
        FaultVfs* self = static_cast<FaultVfs*>(vfs->pAppData);
        File* file = Self(f);
        file->vfs = self;
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        std::memset(file->real, 0, static_cast<size_t>(self->real_->szOsFile));
        file->path[0] = '\0';
        if (name) {
            std::strncpy(file->path, name, sizeof file->path - 1);
            file->path[sizeof file->path - 1] = '\0';
        }
        int rc = self->real_->xOpen(self->real_, name, file->real, flags, out_flags);
        // SQLite calls xClose even after a failed open when methods are set.
        file->base.pMethods = file->real->pMethods ? &self->methods_ : nullptr;
        return rc;
    }

    void Synced(const File* file) {
        std::lock_guard lock(mutex_);
        if (!sync_part_.empty() && std::strstr(file->path, sync_part_.c_str())) ++syncs_;
    }

    void Unlocking(const File* file) {
        const int code = exit_code_.load();
        if (code < 0) return;
        std::lock_guard lock(mutex_);
        if (std::strstr(file->path, exit_part_.c_str())) _exit(code);
    }

    void Writing(const File* file) {
        if (!write_armed_.load()) return;
        std::lock_guard lock(mutex_);
        if (!std::strstr(file->path, write_part_.c_str())) return;
        write_armed_.store(false);
        if (write_code_ >= 0) _exit(write_code_);
        raise(SIGSTOP);
    }

    // 0 to let the call through, else the code it fails with.
    int Refused(const File* file, int io_error) {
        Fault fault = fault_.load();
        if (fault == Fault::kNone) return 0;
        std::lock_guard lock(mutex_);
        if (path_part_.empty() || !std::strstr(file->path, path_part_.c_str())) return 0;
        if (remaining_ > 0) {
            --remaining_;
            return 0;
        }
        ++failures_;
        // What the system would say: SQLite asks the VFS for errno.
        errno = fault == Fault::kDiskFull ? ENOSPC : EIO;
        return fault == Fault::kDiskFull ? SQLITE_FULL : io_error;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::atomic<Fault> fault_{Fault::kNone};
    std::mutex mutex_;
    std::string path_part_;
    int remaining_ = 0;
    std::atomic<int> failures_{0};
    std::string sync_part_;
    std::atomic<int> syncs_{0};
    std::string exit_part_;
    std::atomic<int> exit_code_{-1};
    std::atomic<bool> write_armed_{false};
    std::string write_part_;
    int write_code_ = 0;
};

}  // namespace zc::test
