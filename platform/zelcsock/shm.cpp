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
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// ---------------------------------------------------------------------------
// The uncontended take and release without a call into the C library.
//
// glibc takes and gives back a robust mutex in a general function that
// first works out the mutex's kind; most of the pair's cost is that, not
// the two atomic operations.  For the one kind this file makes (robust,
// error-checking, process-shared) the steps are few, and they are the
// kernel's robust futex protocol (Documentation/locking/robust-futex-ABI):
// before the take the thread names the mutex in its list_op_pending, the
// take is one compare-and-swap of the lock word from 0 to the thread id,
// then the mutex goes on the thread's list of robust locks and
// list_op_pending is cleared; the release is the same in reverse, the word
// set to 0 by an exchange that tells whether a sleeper is to be woken.  A
// thread that dies anywhere in between leaves either the mutex on its list
// or named as pending, with its id in the word: the kernel then marks the
// word FUTEX_OWNER_DIED and wakes a sleeper, exactly as for the C library's
// own take.  The list is the one the C library registered for the thread,
// kept in its format (the same fields of the mutex, linked both ways), so
// that the C library's own robust mutexes and this file's takes mix on it
// in any order.  Everything else (a taken lock, a dead holder, a mutex left
// inconsistent, a release by another thread) goes to the C library as
// before.  Only where the C library keeps the list linked both ways (the
// 64-bit ABIs) and a check at a thread's first take finds the list as
// expected; elsewhere (32-bit ABIs, qemu-user without robust lists) every
// take goes to the C library.

// The kernel's struct robust_list_head.
struct RobustHead {
    void *list;
    long futex_offset;
    void *list_op_pending;
};

#if defined(__GLIBC__) && defined(__PTHREAD_MUTEX_HAVE_PREV) && __PTHREAD_MUTEX_HAVE_PREV &&                           \
    defined(SYS_get_robust_list)
#define ZC_INLINE_ROBUST 1

// What a thread needs for the short path: its id and its robust list head,
// or no head when the short path is not for it.  Found at its first take.
struct RobustThread {
    bool known;
    pid_t tid;
    RobustHead *head;
};
__attribute__((tls_model("initial-exec"))) thread_local RobustThread t_robust;

inline void compiler_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The node of m on a robust list: its list field's forward link, which the
// list entries point at.
inline void *node_of(pthread_mutex_t *m) { return &m->__data.__list.__next; }

// The list entry a link points at, as its two links (the low bit marks a
// priority-inheriting mutex, never one of this file's).
inline __pthread_list_t *entry_at(void *link) {
    return reinterpret_cast<__pthread_list_t *>((reinterpret_cast<uintptr_t>(link) & ~(uintptr_t)1) -
                                                offsetof(__pthread_list_t, __next));
}

// Puts m at the front of the thread's list, as the C library does: the old
// front entry points back at m, m at it and back at the head, then the head
// at m (the kernel walks the forward links only, so the list it sees is whole
// at every step).
inline void enqueue(RobustHead *h, pthread_mutex_t *m) {
    void *front = h->list;
    entry_at(front)->__prev = static_cast<__pthread_list_t *>(node_of(m));
    m->__data.__list.__next = static_cast<__pthread_list_t *>(front);
    m->__data.__list.__prev = reinterpret_cast<__pthread_list_t *>(h);
    compiler_fence();
    h->list = node_of(m);
}

inline void dequeue(pthread_mutex_t *m) {
    __pthread_list_t *next = m->__data.__list.__next;
    __pthread_list_t *prev = m->__data.__list.__prev;
    entry_at(next)->__prev = prev;
    entry_at(prev)->__next = next;
    compiler_fence();
    m->__data.__list.__prev = nullptr;
    m->__data.__list.__next = nullptr;
}

// Whether the C library keeps this thread's list as the short path does: a
// robust mutex of its own, taken, is at the front, linked back to the head,
// with the kernel's futex offset that of the lock word; given back, the
// list is as before.
bool list_as_expected(RobustHead *h) {
    if (h->futex_offset !=
        (long)offsetof(pthread_mutex_t, __data.__lock) - (long)offsetof(pthread_mutex_t, __data.__list.__next))
        return false;
    pthread_mutex_t probe;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&probe, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return false;
    void *before = h->list;
    if (pthread_mutex_lock(&probe) == 0) {
        ok = h->list == node_of(&probe) && probe.__data.__list.__next == before &&
             probe.__data.__list.__prev == reinterpret_cast<__pthread_list_t *>(h) &&
             (probe.__data.__lock & FUTEX_TID_MASK) == t_robust.tid;
        pthread_mutex_unlock(&probe);
        ok = ok && h->list == before;
    } else {
        ok = false;
    }
    pthread_mutex_destroy(&probe);
    return ok;
}

// A child made by fork is another thread, with a list of its own.
void forget_robust_thread() { t_robust = RobustThread{false, 0, nullptr}; }
pthread_once_t g_robust_atfork = PTHREAD_ONCE_INIT;
void register_robust_atfork() { pthread_atfork(nullptr, nullptr, forget_robust_thread); }

__attribute__((noinline, cold)) void learn_robust_thread() {
    pthread_once(&g_robust_atfork, register_robust_atfork);
    t_robust.known = true;
    t_robust.tid = gettid();
    t_robust.head = nullptr;
    RobustHead *h = nullptr;
    size_t len = 0;
    if (syscall(SYS_get_robust_list, 0, &h, &len) == 0 && h && len == sizeof(RobustHead) && list_as_expected(h))
        t_robust.head = h;
}

inline const RobustThread &robust_thread() {
    if (__builtin_expect(!t_robust.known, 0))
        learn_robust_thread();
    return t_robust;
}

// The uncontended take; false (nothing changed) when the word is not 0.
inline bool take_free(pthread_mutex_t *m, const RobustThread &t) {
    RobustHead *h = t.head;
    h->list_op_pending = node_of(m);
    compiler_fence();
    int expected = 0;
    if (!__atomic_compare_exchange_n(&m->__data.__lock, &expected, (int)t.tid, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        compiler_fence();
        h->list_op_pending = nullptr;
        return false;
    }
    m->__data.__count = 1;
    enqueue(h, m);
    compiler_fence();
    h->list_op_pending = nullptr;
    m->__data.__owner = t.tid;
    ++m->__data.__nusers;
    return true;
}

// The release by the holder of a consistent lock; false (nothing changed)
// for anything else, which the C library answers.
inline bool release_held(pthread_mutex_t *m, const RobustThread &t) {
    int word = __atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED);
    if ((word & FUTEX_TID_MASK) != t.tid || m->__data.__owner != t.tid)
        return false;
    RobustHead *h = t.head;
    h->list_op_pending = node_of(m);
    compiler_fence();
    dequeue(m);
    m->__data.__owner = 0;
    --m->__data.__nusers;
    if (__atomic_exchange_n(&m->__data.__lock, 0, __ATOMIC_RELEASE) & FUTEX_WAITERS)
        syscall(SYS_futex, &m->__data.__lock, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    compiler_fence();
    h->list_op_pending = nullptr;
    return true;
}
#endif

// Takes the area's mutex: 0, EOWNERDEAD (taken from a holder that died) or
// the C library's failure.
inline int take_area_mutex(pthread_mutex_t *m) {
#ifdef ZC_INLINE_ROBUST
    const RobustThread &t = robust_thread();
    if (__builtin_expect(t.head != nullptr, 1) && take_free(m, t))
        return 0;
#endif
    return take_mutex(m);
}

inline void release_area_mutex(pthread_mutex_t *m) {
#ifdef ZC_INLINE_ROBUST
    const RobustThread &t = robust_thread();
    if (__builtin_expect(t.head != nullptr, 1) && release_held(m, t))
        return;
#endif
    pthread_mutex_unlock(m);  // refused (EPERM) unless this thread holds it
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
    int rc = take_area_mutex(&c->mutex);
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
    release_area_mutex(&c->mutex);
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
