// Named shared-memory areas (POSIX shared memory).  Each area is a control
// block followed by the caller's bytes; the control block holds the area's
// cross-process lock, so the lock lives outside what the caller sees, and a
// holder that dies does not keep the others out.
//
// Creation: every process opens the object with O_CREAT and takes an flock
// on it while it looks at the control block; the first one to find it empty
// sizes the object and sets the block up.  A process that dies while it
// holds the flock loses it with its descriptors, so a half-made area is
// finished by the next process instead of blocking everyone.
//
// The lock is a futex word in the kernel's robust futex format
// (Documentation/locking/robust-futex-ABI): 0 when free, the holder's
// thread id while held (with FUTEX_WAITERS once a taker sleeps on it), and
// FUTEX_OWNER_DIED, set by the kernel, once the holder died holding it.  A
// holder keeps the word on its thread's robust list (the one the C library
// registered for the thread, in the C library's format, so that the C
// library's own robust mutexes and these locks share it in any order), so
// the kernel finds it when the thread ends.  That is what a robust
// process-shared mutex does too; unlike the C library's, the release is a
// plain store instead of an atomic exchange, which halves the atomic
// operations of a take and a release.  A release by a plain store must still
// learn of a taker that went to sleep meanwhile: the taker announces itself
// in the `sleepers` mask first and then has the kernel put every processor
// running one of the area's processes through a memory barrier
// (membarrier), after which a holder either has its release seen by the
// taker or sees the mask; such a holder wakes a sleeper.  A taker holds a
// slot of the mask with a futex word of its own on its robust list, so a
// taker killed in its sleep leaves a slot that the next release recognises
// as dead and frees.  Where membarrier is missing the release stays an
// atomic exchange.  A thread whose robust list is not kept the way this
// file keeps it (another C library, or no list at all, as under qemu-user)
// cannot put the word on its list: an area such a thread makes is locked by
// a robust, process-shared C library mutex instead (the area says which), and
// such a thread never takes an area whose lock is the word, so that no take
// is ever left off the holder's list.
#include "zelcsock_internal.h"
#include "zelcsock_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using namespace zelcsock;

namespace {

constexpr uint32_t kMagic = 0x7A4D4D31;  // "zMM1"
// 2: the lock is a robust futex word with sleeper slots (1 was a C library
// mutex, which no process of this version may take).
constexpr uint32_t kVersion = 2;

// Where a robust list node lies from its futex word: as in the C library's
// mutexes, since the kernel takes one distance for every node of a list.
#if defined(__GLIBC__)
constexpr size_t kNodeOffset =
    offsetof(pthread_mutex_t, __data.__list.__next) - offsetof(pthread_mutex_t, __data.__lock);
#if defined(__PTHREAD_MUTEX_HAVE_PREV) && __PTHREAD_MUTEX_HAVE_PREV
#define ZC_LIST_BOTH_WAYS 1
#endif
#else
constexpr size_t kNodeOffset = 2 * sizeof(void *) + 8;
#endif

// A futex word and the node that puts it on a thread's robust list.  Where
// the C library links its list both ways, the link back sits right in front
// of the node and its own list changes write it.
struct RobustWord {
    uint32_t word;
    unsigned char gap[kNodeOffset - sizeof(uint32_t) - sizeof(void *)];
    void *prev;
    void *next;  // the node
};
static_assert(offsetof(RobustWord, next) == kNodeOffset, "node where the kernel looks for it");
static_assert(offsetof(RobustWord, prev) + sizeof(void *) == kNodeOffset, "back link in front of the node");

constexpr unsigned kSleepSlots = 32;

// Which lock an area has: the robust word, or a C library robust mutex for
// areas made by a thread whose list the word cannot use.
enum LockKind : uint32_t { kLockWord = 1, kLockMutex = 2 };

struct Control {
    uint32_t magic;  // written last, once the block is ready
    uint32_t version;
    uint32_t lock_kind;  // LockKind
    uint64_t area_size;
    pthread_mutex_t mutex;  // the lock of a kLockMutex area
    RobustWord lock;
    // Bit i: slot i belongs to a taker that sleeps on the lock or is about
    // to; a release that finds a bit set wakes a sleeper.
    uint32_t sleepers;
    // A sleeper's word holds its thread id while the slot is its own, and
    // FUTEX_OWNER_DIED once the kernel found it dead; 0 when free.
    RobustWord slot[kSleepSlots];
};

// The caller's area starts on a 64-byte boundary after the control block.
constexpr size_t kHeaderSize = (sizeof(Control) + 63) / 64 * 64;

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

// ---------------------------------------------------------------------------
// Threads and their robust lists

// The kernel's struct robust_list_head.
struct RobustHead {
    void *list;
    long futex_offset;
    void *list_op_pending;
};

// What a thread needs to take a lock: its id and its robust list head (NULL
// when it has none the lock can use).  Found at its first take.
struct LockThread {
    bool known;
    uint32_t tid;
    RobustHead *head;
};
__attribute__((tls_model("initial-exec"))) thread_local LockThread t_self;

inline void compiler_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

inline void *node_of(RobustWord *w) { return &w->next; }

// The word a list link leads to, as the RobustWord around it (the low bit
// of a link marks a priority-inheriting mutex of the C library).
inline RobustWord *word_at(void *link) {
    return reinterpret_cast<RobustWord *>((reinterpret_cast<uintptr_t>(link) & ~(uintptr_t)1) - kNodeOffset);
}

// Puts w at the front of the thread's list as the C library puts its
// mutexes there: the kernel walks the forward links only, so the list it
// sees is whole at every step.
inline void enqueue(RobustHead *h, RobustWord *w) {
    void *front = h->list;
#ifdef ZC_LIST_BOTH_WAYS
    // (The head's own back link sits in front of it as well.)
    word_at(front)->prev = node_of(w);
    w->prev = h;
#endif
    w->next = front;
    compiler_fence();
    h->list = node_of(w);
}

inline void dequeue(RobustHead *h, RobustWord *w) {
#ifdef ZC_LIST_BOTH_WAYS
    (void)h;
    void *next = w->next;
    void *prev = w->prev;
    word_at(next)->prev = prev;
    *static_cast<void **>(prev) = next;  // prev is the forward link that led here
    compiler_fence();
    w->prev = nullptr;
#else
    // Singly linked: the link that leads to w is found from the head.
    void **link = &h->list;
    for (int steps = 0; steps < 4096 && *link != static_cast<void *>(h); steps++) {
        void *at = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(*link) & ~(uintptr_t)1);
        if (at == node_of(w)) {
            *link = w->next;
            break;
        }
        link = static_cast<void **>(at);
    }
    compiler_fence();
#endif
    w->next = nullptr;
}

// Whether the C library keeps this thread's list as enqueue and dequeue
// expect: the kernel's futex offset is that of its mutexes, and a robust
// mutex of its own, taken, is at the front linked as enqueue links; given
// back, the list is as before.
bool list_as_expected(RobustHead *h, uint32_t tid) {
#if defined(__GLIBC__)
    if (h->futex_offset != -(long)kNodeOffset)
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
        ok = h->list == &probe.__data.__list.__next && probe.__data.__list.__next == before &&
             (uint32_t)(probe.__data.__lock & FUTEX_TID_MASK) == tid;
#ifdef ZC_LIST_BOTH_WAYS
        ok = ok && probe.__data.__list.__prev == reinterpret_cast<__pthread_list_t *>(h);
#endif
        pthread_mutex_unlock(&probe);
        ok = ok && h->list == before;
    } else {
        ok = false;
    }
    pthread_mutex_destroy(&probe);
    return ok;
#else
    (void)h;
    (void)tid;
    return false;
#endif
}

// How a holder releases: by a plain store once this process is registered
// for the barriers of sleeping takers, else by an atomic exchange.
enum ReleaseMode { kReleaseUnknown, kReleaseStore, kReleaseExchange };
int g_release_mode = kReleaseUnknown;
// Whether this kernel runs those barriers for a taker about to sleep.
bool g_barriers = false;

// A child made by fork is another thread with a list of its own, in a
// process the kernel has not registered for the barriers.
void forget_lock_thread() {
    t_self = LockThread{false, 0, nullptr};
    __atomic_store_n(&g_release_mode, kReleaseUnknown, __ATOMIC_RELAXED);
}
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;
void register_atfork() { pthread_atfork(nullptr, nullptr, forget_lock_thread); }

// Registers the process for the barriers (once per process, from
// cmmap_mapmem); a process that cannot be registered releases by exchange.
void choose_release_mode() {
    pthread_once(&g_atfork_once, register_atfork);
    if (__atomic_load_n(&g_release_mode, __ATOMIC_RELAXED) != kReleaseUnknown)
        return;
    int mode = kReleaseExchange;
#if defined(SYS_membarrier)
    long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    const long wanted = MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED;
    if (cmds > 0 && (cmds & wanted) == wanted) {
        __atomic_store_n(&g_barriers, true, __ATOMIC_RELAXED);
        if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0) == 0)
            mode = kReleaseStore;
    }
#endif
    __atomic_store_n(&g_release_mode, mode, __ATOMIC_RELAXED);
}

__attribute__((noinline, cold)) void learn_lock_thread() {
    pthread_once(&g_atfork_once, register_atfork);
    t_self.known = true;
    t_self.tid = (uint32_t)gettid();
    t_self.head = nullptr;
#if defined(SYS_get_robust_list)
    RobustHead *h = nullptr;
    size_t len = 0;
    if (syscall(SYS_get_robust_list, 0, &h, &len) == 0 && h && len == sizeof(RobustHead) &&
        list_as_expected(h, t_self.tid))
        t_self.head = h;
#endif
}

inline const LockThread &lock_thread() {
    if (__builtin_expect(!t_self.known, 0))
        learn_lock_thread();
    return t_self;
}

// ---------------------------------------------------------------------------
// Taking a robust word

inline bool taken_by_someone(uint32_t v) { return (v & FUTEX_TID_MASK) != 0; }

// Takes the word w from the value v it was read with (free: no thread id in
// it) and puts it on the thread's list, with the waiters flag when
// keep_waiters (a sleeper may be left).  False, nothing changed, when the
// word is no longer v.
inline bool take_word(RobustWord *w, const LockThread &t, uint32_t v, uint32_t keep_waiters) {
    RobustHead *h = t.head;
    if (h) {
        h->list_op_pending = node_of(w);
        compiler_fence();
    }
    bool taken =
        __atomic_compare_exchange_n(&w->word, &v, t.tid | keep_waiters, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    if (h) {
        if (taken)
            enqueue(h, w);
        compiler_fence();
        h->list_op_pending = nullptr;
    }
    return taken;
}

// The first half of a release of w: w is named as pending and taken off
// the thread's list (the caller then stores the free value and clears the
// pending name).
inline void start_release(RobustWord *w, const LockThread &t) {
    if (RobustHead *h = t.head) {
        h->list_op_pending = node_of(w);
        compiler_fence();
        dequeue(h, w);
        compiler_fence();
    }
}

// Takes the slot word w off the thread's list and frees it (nobody sleeps
// on a slot, so a plain store does).
inline void give_slot_word(RobustWord *w, const LockThread &t) {
    RobustHead *h = t.head;
    start_release(w, t);
    __atomic_store_n(&w->word, 0, __ATOMIC_RELEASE);
    if (h) {
        compiler_fence();
        h->list_op_pending = nullptr;
    }
}

inline long futex(uint32_t *word, int op, uint32_t value, const struct timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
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

// A waiting taker spins first, for a while, before it sleeps in the kernel.
// Holders keep the lock for a few copies at most, so a taker on another
// core nearly always gets it within the spin; sleeping at once costs a
// futex wait for the taker and a wake for the holder's release, and lines
// the processes up behind each other (a lock convoy).  The taker only reads
// the word while it is taken and tries the take once it reads free, so that
// it does not pull the line away from the holder in the middle of its
// change.  On one core a spin would only delay the holder: there it sleeps
// at once.  A spin of kSpins pauses lasts some 10 to 50 microseconds (a
// pause is 10 to 50 ns, the core decides): far beyond an append or a take,
// short of a compaction of a large ring, whose waiters then sleep.
constexpr int kSpins = 1000;

// A free sleeper slot made the caller's (its word on the thread's list), or
// -1 when every slot is taken.  A slot whose taker died is free.
int claim_slot(Control *c, const LockThread &t) {
    for (unsigned i = 0; i < kSleepSlots; i++) {
        uint32_t v = __atomic_load_n(&c->slot[i].word, __ATOMIC_RELAXED);
        if (!taken_by_someone(v) && take_word(&c->slot[i], t, v, 0))
            return (int)i;
    }
    return -1;
}

// The end of a sleeper's wait (it holds the lock now): its mark goes, then
// its slot.
void leave_slot(Control *c, const LockThread &t, int i) {
    __atomic_fetch_and(&c->sleepers, ~(1u << i), __ATOMIC_RELAXED);
    give_slot_word(&c->slot[i], t);
}

// Sleeps until the lock word may have changed from v (which has the waiters
// flag).  Without the barriers, or without a slot, a sleep is bounded, so
// that a release this taker could not announce itself to is seen all the
// same.
void sleep_on(Control *c, uint32_t v, bool bounded) {
    static const struct timespec kBound = {0, 1000000};  // 1 ms
    futex(&c->lock.word, FUTEX_WAIT, v, bounded ? &kBound : nullptr);
}

// The contended take, after a first try found the word taken (v): spins,
// then sleeps with a slot of its own.  0, or EOWNERDEAD when the lock came
// from a holder that died; EDEADLK when the caller holds it already.
int take_contended(Control *c, const LockThread &t, uint32_t v) {
    RobustWord *lock = &c->lock;
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int spins = cores > 1 ? kSpins : 0;
    int slot = -1;
    bool announced = false, bounded = true;
    uint32_t keep_waiters = 0;
    for (;;) {
        if ((v & FUTEX_TID_MASK) == t.tid)
            return EDEADLK;
        if (!taken_by_someone(v)) {
            if (take_word(lock, t, v, (v & FUTEX_WAITERS) | keep_waiters))
                break;
        } else if (spins > 0) {
            spins--;
            cpu_relax();
        } else if (!announced) {
            slot = claim_slot(c, t);
            if (slot >= 0) {
                __atomic_fetch_or(&c->sleepers, 1u << slot, __ATOMIC_SEQ_CST);
                // From here on every release either is seen by this taker
                // or sees its mark.
                bounded = !(__atomic_load_n(&g_barriers, __ATOMIC_RELAXED) &&
                            syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0) == 0);
            }
            announced = true;
        } else if ((v & FUTEX_WAITERS) || __atomic_compare_exchange_n(&lock->word, &v, v | FUTEX_WAITERS, false,
                                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            // The waiters flag has the kernel wake a sleeper should the
            // holder die.
            sleep_on(c, v | FUTEX_WAITERS, bounded || slot < 0);
            keep_waiters = FUTEX_WAITERS;
        } else {
            continue;  // v was reloaded by the failed exchange
        }
        v = __atomic_load_n(&lock->word, __ATOMIC_RELAXED);
    }
    if (slot >= 0)
        leave_slot(c, t, slot);
    return (v & FUTEX_OWNER_DIED) ? EOWNERDEAD : 0;
}

// Frees the slots in mask whose sleepers died (their words marked by the
// kernel): the slot is taken, its mark cleared, and given back.
void free_dead_slots(Control *c, const LockThread &t, uint32_t mask) {
    for (unsigned i = 0; i < kSleepSlots; i++) {
        if (!(mask & (1u << i)))
            continue;
        uint32_t v = __atomic_load_n(&c->slot[i].word, __ATOMIC_RELAXED);
        if ((v & FUTEX_OWNER_DIED) && !taken_by_someone(v) && take_word(&c->slot[i], t, v, 0))
            leave_slot(c, t, (int)i);
    }
}

// ---------------------------------------------------------------------------
// The C library mutex of a kLockMutex area

// Robust and process-shared: a holder that dies hands the lock to the next
// taker (EOWNERDEAD) instead of keeping everyone out.  Error-checking as
// well: a second lock by the holder is refused instead of hanging for ever.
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

// Whether the mutex reads taken by a live holder: glibc's word holds the
// holder's thread id.  Elsewhere the take is simply tried.
inline bool mutex_reads_taken(pthread_mutex_t *m) {
#if defined(__GLIBC__)
    return taken_by_someone(__atomic_load_n(reinterpret_cast<uint32_t *>(&m->__data.__lock), __ATOMIC_RELAXED));
#else
    (void)m;
    return false;
#endif
}

// Takes the mutex, spinning for a while first as take_contended does (only
// reading the word while it is taken).  0, or EOWNERDEAD once the mutex is
// consistent again; else the error.
int take_mutex(pthread_mutex_t *m) {
    int rc = pthread_mutex_trylock(m);
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (int spins = 0; rc == EBUSY && cores > 1 && spins < kSpins; spins++) {
        cpu_relax();
        if (!mutex_reads_taken(m))
            rc = pthread_mutex_trylock(m);
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD && pthread_mutex_consistent(m) != 0)
        rc = ENOTRECOVERABLE;
    return rc;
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
    choose_release_mode();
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
        bool word_usable = lock_thread().head != nullptr;
        if (magic == 0) {
            // New, or left half-made by a process that died: set it up.
            // A free lock without sleepers is all zeros.
            c->version = kVersion;
            c->area_size = size;
            memset(&c->lock, 0, sizeof(Control) - offsetof(Control, lock));
            c->lock_kind = word_usable ? kLockWord : kLockMutex;
            ok = word_usable || init_mutex(&c->mutex);
            if (ok)
                __atomic_store_n(&c->magic, kMagic, __ATOMIC_RELEASE);
        } else {
            // A thread that cannot keep the word on its list never takes it.
            ok = magic == kMagic && c->version == kVersion && c->area_size == size &&
                 (c->lock_kind == kLockMutex || (c->lock_kind == kLockWord && word_usable));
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
    if (c->lock_kind == kLockMutex) {
        int rc = take_mutex(&c->mutex);
        if (rc == EOWNERDEAD && holder_died)
            *holder_died = 1;
        // ENOTRECOVERABLE, or EDEADLK for a second lock by the holder.
        return rc == 0 || rc == EOWNERDEAD ? static_cast<char *>(map->mem) + kHeaderSize : nullptr;
    }
    const LockThread &t = lock_thread();
    // The first try at once: the lock is nearly always free.
    if (__builtin_expect(!take_word(&c->lock, t, 0, 0), 0)) {
        int rc = take_contended(c, t, __atomic_load_n(&c->lock.word, __ATOMIC_RELAXED));
        if (rc == EDEADLK)
            return nullptr;  // a second lock by the holder
        // The holder died; what it left in the area is the caller's to judge.
        if (rc == EOWNERDEAD && holder_died)
            *holder_died = 1;
    }
    return static_cast<char *>(map->mem) + kHeaderSize;
}

void *cmmap_lock(cmmap *map) { return cmmap_lock_ex(map, nullptr); }

void cmmap_unlock(cmmap *map) {
    if (!map)
        return;
    Control *c = static_cast<Control *>(map->mem);
    if (c->lock_kind == kLockMutex) {
        pthread_mutex_unlock(&c->mutex);  // refused (EPERM) unless this thread holds it
        return;
    }
    const LockThread &t = lock_thread();
    RobustWord *lock = &c->lock;
    if ((__atomic_load_n(&lock->word, __ATOMIC_RELAXED) & FUTEX_TID_MASK) != t.tid)
        return;  // not the holder
    bool exchange = __atomic_load_n(&g_release_mode, __ATOMIC_RELAXED) != kReleaseStore;
    RobustHead *h = t.head;
    start_release(lock, t);
    if (exchange)
        __atomic_exchange_n(&lock->word, 0, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(&lock->word, 0, __ATOMIC_RELEASE);
    // A taker that marked itself before its barrier is seen here, or has
    // seen the release (see the top of the file).
    uint32_t mask = __atomic_load_n(&c->sleepers, exchange ? __ATOMIC_SEQ_CST : __ATOMIC_RELAXED);
    long woken = mask != 0 ? futex(&lock->word, FUTEX_WAKE, 1, nullptr) : 1;
    // Pending until after the wake: a holder that dies in between has the
    // kernel wake a sleeper in its place.
    if (h) {
        compiler_fence();
        h->list_op_pending = nullptr;
    }
    // Marked sleepers, and none to wake: the marks of those that died go.
    if (__builtin_expect(woken == 0, 0))
        free_dead_slots(c, t, mask);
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

uint32_t cmmap_sleepers(cmmap *map) {
    return map ? __atomic_load_n(&static_cast<Control *>(map->mem)->sleepers, __ATOMIC_RELAXED) : 0;
}

int cmmap_unlink(const char *name) {
    char path[NAME_MAX + 2];
    if (!object_name(name, path, sizeof path))
        return -1;
    return shm_unlink(path) == 0 ? 0 : -1;
}

}  // extern "C"
