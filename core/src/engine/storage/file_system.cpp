/*
 * FileSystem forwards each call to the POSIX or Linux function of the same name, and a
 * process-wide atomic pointer picks the instance that file_system() returns. The pointer starts at
 * a built-in instance. set_file_system stores another pointer, which it does not own, and nullptr
 * restores the built-in one.
 */
#include "tesk/engine/storage/file_system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tesk::engine {

int FileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileSystem::close(int fd) { return ::close(fd); }
ssize_t FileSystem::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t FileSystem::writev(int fd, const iovec* parts, int count) {
  return ::writev(fd, parts, count);
}
ssize_t FileSystem::pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return ::pwrite(fd, buf, n, offset);
}
ssize_t FileSystem::pread(int fd, void* buf, size_t n, off_t offset) {
  return ::pread(fd, buf, n, offset);
}
ssize_t FileSystem::copy_file_range(int in, off_t* in_offset, int out, size_t n) {
  loff_t pos = *in_offset;
  // A null output offset makes the copy write at, and advance, the output descriptor's own
  // position. The input offset passes through a loff_t copy and comes back advanced by the bytes
  // copied.
  ssize_t r = ::copy_file_range(in, &pos, out, nullptr, n, 0);
  *in_offset = static_cast<off_t>(pos);
  return r;
}
int FileSystem::fsync(int fd) { return ::fsync(fd); }
int FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }
int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystem::unlink(const char* path) { return ::unlink(path); }
int FileSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
void* FileSystem::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int FileSystem::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

namespace {

FileSystem g_real;
std::atomic<FileSystem*> g_installed{&g_real};

}  // namespace

FileSystem& file_system() {
  return *g_installed.load(std::memory_order_acquire);
}

void set_file_system(FileSystem* fs) {
  // The release store pairs with the acquire load in file_system(), so a thread that loads the new
  // pointer sees the object as it was set up before the store.
  g_installed.store(fs ? fs : &g_real, std::memory_order_release);
}

}  // namespace tesk::engine
