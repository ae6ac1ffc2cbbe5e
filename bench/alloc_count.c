/* Counts heap allocations of a process, for benchmarks: loaded with
 * LD_PRELOAD, it forwards every allocation call to glibc and counts it.
 * With ZELKOR_ALLOC_COUNT_DIR set, the count lives in the shared file
 * "<dir>/<pid>" (one little-endian u64), so another process can read it
 * before and after a piece of work without stopping this one.
 *
 *   cc -O2 -shared -fPIC -o alloc_count.so bench/alloc_count.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

/* Counts go here until the shared file is mapped. */
static _Atomic uint64_t early_count;
static _Atomic uint64_t* count = &early_count;

static inline void counted(void) { atomic_fetch_add_explicit(count, 1, memory_order_relaxed); }

__attribute__((constructor)) static void map_count_file(void) {
  const char* dir = getenv("ZELKOR_ALLOC_COUNT_DIR");
  if (dir == NULL) return;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%d", dir, (int)getpid()) >= (int)sizeof path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) != 0) {
    close(fd);
    return;
  }
  void* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  _Atomic uint64_t* shared = p;
  atomic_store(shared, atomic_load(&early_count));
  count = shared;
}

void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
  counted();
  return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) {
  counted();
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  counted();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  counted();
  void* p = __libc_memalign(align, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) { __libc_free(p); }
