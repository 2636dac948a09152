// Named shared-memory areas (POSIX shared memory).  Each area is a control
// block followed by the caller's bytes; the control block holds a robust,
// process-shared mutex, so the lock lives outside what the caller sees and a
// holder that dies does not keep the others out.
//
// Creation: every process opens the object with O_CREAT and takes an flock
// on it while it looks at the control block; the first one to find it empty
// sizes the object and initialises the mutex.  A process that dies while it
// holds the flock loses it with its descriptors, so a half-made area is
// finished by the next process instead of blocking everyone.
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelcsock;

namespace {

constexpr uint32_t kMagic = 0x7A4D4D31;  // "zMM1"
constexpr uint32_t kVersion = 1;

struct Control {
    uint32_t magic;  // written last, once the mutex is ready
    uint32_t version;
    uint64_t area_size;
    pthread_mutex_t mutex;
};

// The caller's area starts on a 64-byte boundary after the control block.
constexpr size_t kHeaderSize = (sizeof(Control) + 63) / 64 * 64;

// "/name" for shm_open; false for names it cannot take.
bool object_name(const char *name, char *out, size_t size) {
    if (!name)
        return false;
    if (name[0] == '/')
        name++;
    size_t n = strlen(name);
    if (n == 0 || n > NAME_MAX - 1 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return (size_t)snprintf(out, size, "/%s", name) < size;
}

// Robust and process-shared: a holder that dies hands the lock to the next
// taker (EOWNERDEAD) instead of keeping everyone out.  Error-checking as
// well: a second lock by the holder is refused instead of hanging for ever.
// The type costs nothing while the lock is free (glibc looks at it only when
// it finds the lock word taken; a take and release measures the same as
// with the normal type); what a robust lock costs beyond a plain one is the
// thread's list of robust locks, kept on every take and release, which the
// guarantee needs.
bool init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// A pause for a spinning wait (lets the other hyperthread run, saves power).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

// Takes the mutex, waiting first by spinning for a while before sleeping in
// the kernel.  Holders keep the lock for a few copies at most, so a taker on
// another core nearly always gets it within the spin; sleeping at once
// instead (a robust mutex never spins by itself) costs a futex wait for the
// taker and a futex wake for the holder's release, and lines the processes
// up behind each other (a lock convoy).  The taker only reads the lock word
// while it is taken and tries the take once it reads free, so that it does
// not pull the line away from the holder in the middle of its change.  On
// one core a spin would only delay the holder: there it sleeps at once.  A spin of kSpins pauses lasts some
// 10 to 50 microseconds (a pause is 10 to 50 ns, the core decides): far
// beyond an append or a take, short of a compaction of a large ring, whose
// waiters then sleep as before.
constexpr int kSpins = 1000;

// Whether the lock word reads taken by a live holder: glibc's word holds
// the holder's thread id (the kernel clears it and sets FUTEX_OWNER_DIED when
// the holder dies, and the take then reports EOWNERDEAD).  Elsewhere the
// take is simply tried.
inline bool reads_taken(pthread_mutex_t *m) {
#if defined(__GLIBC__)
    return (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) & FUTEX_TID_MASK) != 0;
#else
    (void)m;
    return false;
#endif
}

int take_mutex(pthread_mutex_t *m) {
    // The first try at once: the lock is nearly always free, and its word
    // then usually in this core's cache already.
    int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (int spins = 0; cores > 1 && spins < kSpins; spins++) {
        cpu_relax();
        if (reads_taken(m))
            continue;
        rc = pthread_mutex_trylock(m);
        if (rc != EBUSY)
            return rc;
    }
    return pthread_mutex_lock(m);
}

}  // namespace

struct cmmap {
    int fd;
    void *mem;     // control block, then the caller's area
    size_t total;  // bytes mapped
};

extern "C" {

cmmap *cmmap_mapmem(const char *name, size_t size) {
    char path[NAME_MAX + 2];
    if (!object_name(name, path, sizeof path) || size == 0 || size > (size_t)INT64_MAX - kHeaderSize)
        return nullptr;
    cmmap *map = static_cast<cmmap *>(ZC_MALLOC(sizeof(cmmap)));
    if (!map)
        return nullptr;
    size_t total = kHeaderSize + size;
    // Owner and group only (less the file-creation mask): the area holds
    // another process's data and its lock, which no other user may touch.
    int fd = shm_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        ZC_FREE(map);
        return nullptr;
    }
    int rc;
    do
        rc = flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    bool ok = rc == 0;
    struct stat st;
    void *mem = MAP_FAILED;
    if (ok)
        ok = fstat(fd, &st) == 0;
    if (ok && st.st_size == 0)
        ok = ftruncate(fd, (off_t)total) == 0;  // a fresh area reads as zeros
    else if (ok)
        ok = (uint64_t)st.st_size == total;
    if (ok) {
        mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = mem != MAP_FAILED;
    }
    if (ok) {
        Control *c = static_cast<Control *>(mem);
        uint32_t magic = __atomic_load_n(&c->magic, __ATOMIC_ACQUIRE);
        if (magic == 0) {
            // New, or left half-made by a process that died: set it up.
            c->version = kVersion;
            c->area_size = size;
            ok = init_mutex(&c->mutex);
            if (ok)
                __atomic_store_n(&c->magic, kMagic, __ATOMIC_RELEASE);
        } else {
            ok = magic == kMagic && c->version == kVersion && c->area_size == size;
        }
    }
    flock(fd, LOCK_UN);
    if (!ok) {
        if (mem != MAP_FAILED)
            munmap(mem, total);
        close(fd);
        ZC_FREE(map);
        return nullptr;
    }
    map->fd = fd;
    map->mem = mem;
    map->total = total;
    return map;
}

void *cmmap_lock_ex(cmmap *map, int *holder_died) {
    if (holder_died)
        *holder_died = 0;
    if (!map)
        return nullptr;
    Control *c = static_cast<Control *>(map->mem);
    int rc = take_mutex(&c->mutex);
    if (rc == EOWNERDEAD) {
        // The holder died; what it left in the area is the caller's to judge.
        if (holder_died)
            *holder_died = 1;
        rc = pthread_mutex_consistent(&c->mutex);
    }
    if (rc != 0)
        return nullptr;  // ENOTRECOVERABLE, or EDEADLK for a second lock by the holder
    return static_cast<char *>(map->mem) + kHeaderSize;
}

void *cmmap_lock(cmmap *map) { return cmmap_lock_ex(map, nullptr); }

void cmmap_unlock(cmmap *map) {
    if (!map)
        return;
    Control *c = static_cast<Control *>(map->mem);
    pthread_mutex_unlock(&c->mutex);  // refused (EPERM) unless this thread holds it
}

void cmmap_unmap(cmmap *map) {
    if (!map)
        return;
    // A lock the calling thread holds would otherwise stay taken for as long
    // as the process lives; the mutex refuses the unlock from anyone else.
    cmmap_unlock(map);
    munmap(map->mem, map->total);
    close(map->fd);
    ZC_FREE(map);
}

int cmmap_unlink(const char *name) {
    char path[NAME_MAX + 2];
    if (!object_name(name, path, sizeof path))
        return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}

}  // extern "C"
