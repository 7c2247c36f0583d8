// The system calls through which the engine touches collection files.
//
// Every open, read, write, sync, truncate, rename, unlink, mkdir and mmap of
// the storage code goes through sys::..., which forwards to the installed
// FileSystem. The default one makes the real calls; tests install their own
// to fail a chosen call and check that no failure is reported as success and
// no acknowledged write is lost. The functions keep the POSIX conventions
// (-1 or MAP_FAILED with errno set), so call sites read like plain POSIX.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace tesk::engine {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t read(int fd, void* buf, size_t n);
  // Every write of a file's bytes in order is a writev, one buffer or more.
  virtual ssize_t writev(int fd, const iovec* parts, int count);
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset);
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t offset);
  // Copies in the kernel (Linux copy_file_range) from a position of `in`.
  virtual ssize_t copy_file_range(int in, off_t* in_offset, int out, size_t n);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t length);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  virtual int munmap(void* addr, size_t length);
};

// The installed file system (the real one unless a test replaced it).
FileSystem& file_system();

// Installs `fs` for the whole process; nullptr restores the real calls. Only
// swap while no file operation is running (tests do it between steps).
void set_file_system(FileSystem* fs);

namespace sys {

inline int open(const char* path, int flags, mode_t mode = 0) {
  return file_system().open(path, flags, mode);
}
inline int close(int fd) { return file_system().close(fd); }
inline ssize_t read(int fd, void* buf, size_t n) { return file_system().read(fd, buf, n); }
inline ssize_t writev(int fd, const iovec* parts, int count) {
  return file_system().writev(fd, parts, count);
}
inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return file_system().pwrite(fd, buf, n, offset);
}
inline ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  return file_system().pread(fd, buf, n, offset);
}
inline ssize_t copy_file_range(int in, off_t* in_offset, int out, size_t n) {
  return file_system().copy_file_range(in, in_offset, out, n);
}
inline int fsync(int fd) { return file_system().fsync(fd); }
inline int fdatasync(int fd) { return file_system().fdatasync(fd); }
inline int ftruncate(int fd, off_t length) { return file_system().ftruncate(fd, length); }
inline int rename(const char* from, const char* to) { return file_system().rename(from, to); }
inline int unlink(const char* path) { return file_system().unlink(path); }
inline int mkdir(const char* path, mode_t mode) { return file_system().mkdir(path, mode); }
inline void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return file_system().mmap(addr, length, prot, flags, fd, offset);
}
inline int munmap(void* addr, size_t length) { return file_system().munmap(addr, length); }

}  // namespace sys

}  // namespace tesk::engine
