// Shared memory of the socket library: fresh areas read as zeros, several
// processes under the lock, a holder killed while it holds the lock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc_failure.h"
#include "robust_mutex.h"
#include "zelcsock.h"
#include "zelcsock_loop.h"

namespace {

// A name of its own for each area a test makes, removed afterwards.
class ShmTest : public ::testing::Test {
  protected:
    // The process id keeps test runs at the same time apart. An area left by an earlier process
    // with the same id is removed first, so the test starts with a new one.
    std::string name(const char *what) {
        std::string n = "tolvnet_test_" + std::to_string(getpid()) + "_" + what;
        names_.push_back(n);
        cmmap_unlink(n.c_str());
        return n;
    }
    // Runs after a failed ASSERT too, so no area stays behind. Removing a name that is already
    // gone just returns -1, which is ignored.
    void TearDown() override {
        for (const std::string &n : names_)
            cmmap_unlink(n.c_str());
    }

  private:
    std::vector<std::string> names_;
};

// A child that holds what it should tells the test through ready (one
// byte) and waits to be killed; the test waits for the byte, then kills it.
[[noreturn]] void tell_ready_and_wait(int ready[2]) {
    if (write(ready[1], "x", 1) != 1)
        _exit(4);
    for (;;)
        pause();
}
void await_ready(int ready[2]) {
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
}
void kill_and_reap(pid_t child) {
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

// Waits for a child; true when it exited with status 0.
bool child_succeeded(pid_t pid) {
    // A child killed by a signal, such as its own alarm, has not exited and so counts as failed.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ShmTest, FreshAreaReadsAsZerosAndIsSharedBetweenMappings) {
    std::string n = name("fresh");
    const size_t size = 10000;
    cmmap *a = cmmap_mapmem(n.c_str(), size);
    ASSERT_NE(a, nullptr);
    unsigned char *p = static_cast<unsigned char *>(cmmap_lock(a));
    ASSERT_NE(p, nullptr);
    // The address handed out by the lock is expected on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    size_t nonzero = 0;
    for (size_t i = 0; i < size; i++)
        nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    memcpy(p, "hello", 5);
    // Writes the last byte of a size that is no multiple of a page, to show that the full size
    // requested can be used.
    p[size - 1] = 0x5A;
    cmmap_unlock(a);

    cmmap *b = cmmap_mapmem(("/" + n).c_str(), size);  // the leading '/' is optional
    ASSERT_NE(b, nullptr);
    unsigned char *q = static_cast<unsigned char *>(cmmap_lock(b));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "hello", 5), 0);
    EXPECT_EQ(q[size - 1], 0x5A);
    cmmap_unlock(b);
    cmmap_unmap(b);
    cmmap_unmap(a);

    // The area outlives its mappings until it is removed.
    cmmap *c = cmmap_mapmem(n.c_str(), size);
    ASSERT_NE(c, nullptr);
    q = static_cast<unsigned char *>(cmmap_lock(c));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "hello", 5), 0);
    cmmap_unlock(c);
    cmmap_unmap(c);
    // Removing takes the name away, so a second attempt fails. Mapping the name again then makes a
    // new area, and its first byte is 0 where the old one had 'h'.
    ASSERT_EQ(cmmap_unlink(n.c_str()), 0);
    EXPECT_EQ(cmmap_unlink(n.c_str()), -1);
    c = cmmap_mapmem(n.c_str(), size);
    ASSERT_NE(c, nullptr);
    q = static_cast<unsigned char *>(cmmap_lock(c));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 0);
    cmmap_unlock(c);
    cmmap_unmap(c);
}

TEST_F(ShmTest, OtherUsersGetNoAccessToANewArea) {
    std::string n = name("mode");
    // The file-creation mask the library sets around the call.
    mode_t old = umask(011);
    cmmap *a = cmmap_mapmem(n.c_str(), 64);
    // The mask holds for the whole process, so it is put back before a check can leave the test.
    umask(old);
    ASSERT_NE(a, nullptr);
    struct stat st;
    // On Linux, shared memory objects appear as files in /dev/shm.
    ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0);
    // The mask 011 clears execute bits only: a requested 0666 would stay 0666. A result of 0660
    // therefore shows that the mode itself leaves other users out.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    cmmap_unmap(a);
}

TEST_F(ShmTest, RefusesBadNamesSizesAndAnotherSizeOfAnExistingArea) {
    EXPECT_EQ(cmmap_mapmem(nullptr, 100), nullptr);
    EXPECT_EQ(cmmap_mapmem("", 100), nullptr);
    EXPECT_EQ(cmmap_mapmem("/", 100), nullptr);
    // A slash is accepted only in front of the name, and something must follow it.
    EXPECT_EQ(cmmap_mapmem("a/b", 100), nullptr);
    EXPECT_EQ(cmmap_mapmem(std::string(300, 'x').c_str(), 100), nullptr);
    std::string n = name("sizes");
    EXPECT_EQ(cmmap_mapmem(n.c_str(), 0), nullptr);
    cmmap *a = cmmap_mapmem(n.c_str(), 4096);
    ASSERT_NE(a, nullptr);
    // The size must match exactly. 4095 and 4096 bytes fill the same number of pages, so comparing
    // pages would not be enough.
    EXPECT_EQ(cmmap_mapmem(n.c_str(), 4095), nullptr);
    EXPECT_EQ(cmmap_mapmem(n.c_str(), 8192), nullptr);
    cmmap_unmap(a);
    // Null is accepted by all three calls: lock returns null, and the other two only have to
    // return.
    EXPECT_EQ(cmmap_lock(nullptr), nullptr);
    cmmap_unlock(nullptr);
    cmmap_unmap(nullptr);
}

TEST_F(ShmTest, SecondLockByTheHolderIsRefusedAndUnmapReleasesTheLock) {
    std::string n = name("relock");
    cmmap *a = cmmap_mapmem(n.c_str(), 64);
    cmmap *b = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The lock belongs to the area, not to the handle, which is why b is refused below while a
    // holds it.
    ASSERT_NE(cmmap_lock(a), nullptr);
    EXPECT_EQ(cmmap_lock(a), nullptr);  // not recursive: refused, not a hang
    EXPECT_EQ(cmmap_lock(b), nullptr);  // the same lock through another mapping
    cmmap_unmap(a);                     // held by this thread: released
    void *p = cmmap_lock(b);
    EXPECT_NE(p, nullptr);
    cmmap_unlock(b);
    cmmap_unmap(b);
}

TEST_F(ShmTest, SecondThreadWaitsForTheLock) {
    std::string n = name("threads");
    cmmap *map = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(map, nullptr);
    // Taken before the thread starts, so the thread is bound to find the lock held.
    volatile int *shared = static_cast<volatile int *>(cmmap_lock(map));
    ASSERT_NE(shared, nullptr);
    struct Arg {
        cmmap *map;
        // -1 until the thread has run; the thread sets -2 if it gets no lock, so the two failures
        // can be told apart.
        int seen;
    } arg{map, -1};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *p) -> void * {
                      Arg *a = static_cast<Arg *>(p);
                      volatile int *s = static_cast<volatile int *>(cmmap_lock(a->map));
                      a->seen = s ? *s : -2;
                      if (s)
                          cmmap_unlock(a->map);
                      return nullptr;
                  },
                  &arg),
              0);
    // The thread cannot get in before this thread has written and unlocked.
    usleep(20000);
    *shared = 42;
    // Lets the thread in. The join below must come before arg is read, and before arg and the
    // mapping go away.
    cmmap_unlock(map);
    pthread_join(t, nullptr);
    EXPECT_EQ(arg.seen, 42);
    cmmap_unmap(map);
}

TEST_F(ShmTest, SeveralProcessesUpdateTheAreaUnderTheLock) {
    std::string n = name("writers");
    const int kWriters = 4, kRounds = 3000;
    // Mapped before the first fork, so the area exists with its zeros when the children open it.
    // They must give the same size.
    cmmap *map = cmmap_mapmem(n.c_str(), sizeof(long) * 2);
    ASSERT_NE(map, nullptr);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child stuck on the lock is killed after 60 seconds and then counts as failed,
            // instead of hanging the test.
            alarm(60);
            // Each child maps the area for itself, as a separate process would.
            cmmap *m = cmmap_mapmem(n.c_str(), sizeof(long) * 2);
            // Children leave through _exit, never by returning: otherwise they would go on into
            // TearDown, remove the area and run the remaining tests a second time.
            if (!m)
                _exit(2);
            for (int i = 0; i < kRounds; i++) {
                volatile long *v = static_cast<volatile long *>(cmmap_lock(m));
                if (!v)
                    _exit(3);
                // A read-modify-write in two steps that only the lock keeps whole.
                long seen = v[0];
                // Gives up the processor between reading and writing in every 64th round, which
                // invites the other writers into the gap. Without a working lock, updates would be
                // lost.
                if (i % 64 == 0)
                    sched_yield();
                v[0] = seen + 1;
                v[1] = v[1] + 2;
                cmmap_unlock(m);
            }
            cmmap_unmap(m);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_TRUE(child_succeeded(pid));
    volatile long *v = static_cast<volatile long *>(cmmap_lock(map));
    ASSERT_NE(v, nullptr);
    // Four writers with 3000 rounds each make 12000, and the second counter, which grows by 2,
    // reaches 24000. A lost update leaves either one short.
    EXPECT_EQ(v[0], (long)kWriters * kRounds);
    EXPECT_EQ(v[1], 2L * kWriters * kRounds);
    cmmap_unlock(map);
    cmmap_unmap(map);
}

// Starts a child that maps the area name (size bytes), takes its lock,
// writes text into it when text is given, and holds the lock until it is
// killed; returns once the child holds it (-1 when it does not get there).
pid_t start_holder(const std::string &name, size_t size, const char *text) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        cmmap *m = cmmap_mapmem(name.c_str(), size);
        char *p = m ? static_cast<char *>(cmmap_lock(m)) : nullptr;
        if (!p)
            _exit(2);
        if (text)
            strcpy(p, text);
        tell_ready_and_wait(ready);
    }
    close(ready[1]);
    char c;
    bool holds = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return holds ? pid : -1;
}

TEST_F(ShmTest, HolderKilledWhileHoldingTheLockDoesNotBlockTheOthers) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    std::string n = name("killed");
    pid_t holder = start_holder(n, 128, "left by the holder");
    ASSERT_GT(holder, 0);
    kill_and_reap(holder);

    // Another process gets the lock (bounded: a hang would be killed by the
    // alarm), learns that the holder died, sees what it left, and passes it
    // on in order.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        alarm(20);
        cmmap *m = cmmap_mapmem(n.c_str(), 128);
        int died = -1;
        char *p = m ? static_cast<char *>(cmmap_lock_ex(m, &died)) : nullptr;
        if (!p)
            _exit(2);
        if (died != 1)
            _exit(5);
        int rc = strcmp(p, "left by the holder") == 0 ? 0 : 4;
        strcpy(p, "after recovery");
        cmmap_unlock(m);
        cmmap_unmap(m);
        _exit(rc);
    }
    EXPECT_TRUE(child_succeeded(other));
    cmmap *m = cmmap_mapmem(n.c_str(), 128);
    ASSERT_NE(m, nullptr);
    // The one after that is told nothing: the lock came from a live holder.
    int died = -1;
    char *p = static_cast<char *>(cmmap_lock_ex(m, &died));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(died, 0);
    EXPECT_STREQ(p, "after recovery");
    cmmap_unlock(m);
    cmmap_unmap(m);
}

// The robust lock list a thread keeps is shared between the areas' locks
// and the C library's own robust mutexes: whatever the order in which a
// process takes and gives them back, a kill hands every lock it still held
// on as a dead holder's and every lock it gave back as free.
TEST_F(ShmTest, KilledHolderOfAreasAndRobustMutexesInAnyOrderFreesEachOne) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    // Steps: 'a' / 'b' take area a / b, 'p' takes the C library's mutex;
    // the capital letter gives it back.
    const char *orders[] = {"pa", "ap", "apA", "paP", "abA", "apbP", "abpBA", "pabPAB", "bpaABP"};
    for (const char *steps : orders) {
        SCOPED_TRACE(steps);
        std::string na = name("mix_a"), nb = name("mix_b");
        pthread_mutex_t *p = static_cast<pthread_mutex_t *>(
            mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(p, MAP_FAILED);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        ASSERT_EQ(pthread_mutex_init(p, &attr), 0);
        pthread_mutexattr_destroy(&attr);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            alarm(60);
            cmmap *a = cmmap_mapmem(na.c_str(), 64), *b = cmmap_mapmem(nb.c_str(), 64);
            if (!a || !b)
                _exit(2);
            for (const char *s = steps; *s; s++) {
                bool ok = true;
                switch (*s) {
                case 'a': ok = cmmap_lock(a) != nullptr; break;
                case 'b': ok = cmmap_lock(b) != nullptr; break;
                case 'p': ok = pthread_mutex_lock(p) == 0; break;
                case 'A': cmmap_unlock(a); break;
                case 'B': cmmap_unlock(b); break;
                case 'P': ok = pthread_mutex_unlock(p) == 0; break;
                }
                if (!ok)
                    _exit(3);
            }
            tell_ready_and_wait(ready);
        }
        await_ready(ready);
        kill_and_reap(holder);
        // Held at the kill: taken and not given back afterwards.
        auto held = [steps](char step) { return strchr(steps, step) && !strchr(steps, step - 'a' + 'A'); };
        for (char area : {'a', 'b'}) {
            cmmap *m = cmmap_mapmem((area == 'a' ? na : nb).c_str(), 64);
            ASSERT_NE(m, nullptr);
            int died = -1;
            EXPECT_NE(cmmap_lock_ex(m, &died), nullptr) << area;
            EXPECT_EQ(died, held(area) ? 1 : 0) << area;
            cmmap_unlock(m);
            cmmap_unmap(m);
        }
        int rc = pthread_mutex_lock(p);
        EXPECT_EQ(rc, held('p') ? EOWNERDEAD : 0);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(p);
        pthread_mutex_unlock(p);
        munmap(p, sizeof(pthread_mutex_t));
    }
}

// A thread that ends holding the lock hands it on as a dead holder's.
TEST_F(ShmTest, ThreadThatEndsHoldingTheLockHandsItOnAsDead) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    std::string n = name("thread_end");
    cmmap *map = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(map, nullptr);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr, [](void *m) -> void * { return cmmap_lock(static_cast<cmmap *>(m)); }, map),
              0);
    void *taken = nullptr;
    ASSERT_EQ(pthread_join(t, &taken), 0);
    ASSERT_NE(taken, nullptr);
    int died = -1;
    EXPECT_NE(cmmap_lock_ex(map, &died), nullptr);
    EXPECT_EQ(died, 1);
    cmmap_unlock(map);
    // Given back by this thread: the next one is told nothing.
    EXPECT_NE(cmmap_lock_ex(map, &died), nullptr);
    EXPECT_EQ(died, 0);
    cmmap_unlock(map);
    cmmap_unmap(map);
}

// Starts a process that takes the lock of the area name and, once it has
// it, exits with 0 when died is what cmmap_lock_ex reported (7 otherwise).
pid_t start_taker(const std::string &name, int died_expected) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        cmmap *m = cmmap_mapmem(name.c_str(), 64);
        int died = -1;
        if (!m || !cmmap_lock_ex(m, &died))
            _exit(2);
        cmmap_unlock(m);
        _exit(died == died_expected ? 0 : 7);
    }
    return pid;
}

// Waits (bounded: the alarm of the test's children ends a hang) until a
// taker sleeps on the area's lock.
bool sleeper_marked(cmmap *map) {
    for (int i = 0; i < 20000; i++) {
        if (cmmap_sleepers(map) != 0)
            return true;
        usleep(1000);
    }
    return false;
}

// start_taker for a lock held by someone else, once the taker sleeps on it
// (-1 when it does not come to sleep).
pid_t start_sleeper(cmmap *map, const std::string &name, int died_expected) {
    pid_t pid = start_taker(name, died_expected);
    return pid > 0 && sleeper_marked(map) ? pid : -1;
}

// A taker asleep in the lock when the holder dies is woken by the kernel
// and learns of the dead holder.
TEST_F(ShmTest, SleeperIsWokenWhenTheHolderDies) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    std::string n = name("sleeper_holder_dies");
    cmmap *map = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(map, nullptr);
    pid_t holder = start_holder(n, 64, nullptr);
    ASSERT_GT(holder, 0);
    // Killed once the taker sleeps.
    pid_t sleeper = start_sleeper(map, n, 1);
    ASSERT_GT(sleeper, 0);
    kill_and_reap(holder);
    EXPECT_TRUE(child_succeeded(sleeper));
    EXPECT_EQ(cmmap_sleepers(map), 0u);
    cmmap_unmap(map);
}

// A taker killed in its sleep leaves no mark that the next releases keep
// waking for, and the lock goes on working for sleepers after it.
TEST_F(ShmTest, SleeperKilledInItsSleepLeavesNoMark) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    std::string n = name("sleeper_dies");
    cmmap *map = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(map, nullptr);
    ASSERT_NE(cmmap_lock(map), nullptr);
    pid_t sleeper = start_sleeper(map, n, 0);
    ASSERT_GT(sleeper, 0);
    kill_and_reap(sleeper);
    EXPECT_NE(cmmap_sleepers(map), 0u);
    cmmap_unlock(map);
    EXPECT_EQ(cmmap_sleepers(map), 0u);
    // A live sleeper is still woken by a release.
    ASSERT_NE(cmmap_lock(map), nullptr);
    pid_t next = start_sleeper(map, n, 0);
    ASSERT_GT(next, 0);
    cmmap_unlock(map);
    EXPECT_TRUE(child_succeeded(next));
    EXPECT_EQ(cmmap_sleepers(map), 0u);
    cmmap_unmap(map);
}

// The kernel's robust list head of a thread.
struct ListHead {
    void *list;
    long futex_offset;
    void *list_op_pending;
};

// Runs body in a child whose thread first learns the lock with a robust
// list kept otherwise than the C library keeps it (an empty list with
// another futex offset, as another C library might have), then gets its own
// list back.  The child's exit status is body's.
ListHead *g_own_list;
size_t g_own_list_size;

// The child's own list back (true when the kernel took it).
bool restore_own_list() { return syscall(SYS_set_robust_list, g_own_list, g_own_list_size) == 0; }

pid_t run_with_foreign_list(int (*body)(const std::string &, int *), const std::string &name, int ready[2]) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    alarm(30);
    close(ready[0]);
    if (syscall(SYS_get_robust_list, 0, &g_own_list, &g_own_list_size) != 0 || !g_own_list)
        _exit(3);
    static ListHead foreign;
    foreign.list = &foreign;
    foreign.futex_offset = g_own_list->futex_offset + 8;
    if (syscall(SYS_set_robust_list, &foreign, sizeof foreign) != 0)
        _exit(3);
    _exit(body(name, ready));
}

// An area made by a thread whose robust list the lock word cannot use is
// locked by a robust C library mutex: its holder killed, the next taker is
// told so; and such a thread never takes an area whose lock is the word.
TEST_F(ShmTest, ThreadWithAForeignRobustListLocksItsAreasWithARobustMutex) {
    if (const char *why = tolvnet_test::RobustMutexesMissing())
        GTEST_SKIP() << why;
    std::string n = name("foreign_list");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = run_with_foreign_list(
        [](const std::string &area, int *fds) -> int {
            cmmap *m = cmmap_mapmem(area.c_str(), 64);  // made with the mutex
            // The thread's own list back, so that the mutex is robust.
            if (!m || !restore_own_list())
                return 2;
            char *p = static_cast<char *>(cmmap_lock(m));
            if (!p || cmmap_lock(m) != nullptr)  // error-checking as well
                return 2;
            strcpy(p, "held");
            tell_ready_and_wait(fds);
        },
        n, ready);
    ASSERT_GT(holder, 0);
    await_ready(ready);
    kill_and_reap(holder);
    // Taken in children, whose alarm ends a lock the kill left taken.
    EXPECT_TRUE(child_succeeded(start_taker(n, 1)));
    EXPECT_TRUE(child_succeeded(start_taker(n, 0)));
    cmmap *m = cmmap_mapmem(n.c_str(), 64);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<char *>(cmmap_lock(m)), "held");
    cmmap_unlock(m);
    cmmap_unmap(m);

    // An area this thread made has the word: the foreign list cannot map it.
    std::string w = name("word_area");
    cmmap *word = cmmap_mapmem(w.c_str(), 64);
    ASSERT_NE(word, nullptr);
    ASSERT_EQ(pipe(ready), 0);
    pid_t refused = run_with_foreign_list(
        [](const std::string &area, int *) -> int { return cmmap_mapmem(area.c_str(), 64) == nullptr ? 0 : 6; }, w,
        ready);
    close(ready[1]);
    close(ready[0]);
    EXPECT_TRUE(child_succeeded(refused));
    cmmap_unmap(word);
}

TEST_F(ShmTest, AllocationFailureMapsNothingAndLeaksNothing) {
    std::string n = name("alloc");
    tolvnet_test::AllocFailureOptions options;
    options.settle = [] {};
    tolvnet_test::ForEachAllocationFailure(
        [&](const tolvnet_test::AllocRun &) {
            cmmap *m = cmmap_mapmem(n.c_str(), 256);
            // No mapping is an acceptable result when an allocation fails, so the run just reports
            // false. The area may remain under its name from one run to the next; TearDown removes
            // it.
            if (!m)
                return false;
            bool ok = cmmap_lock(m) != nullptr;
            cmmap_unlock(m);
            cmmap_unmap(m);
            return ok;
        },
        options);
}

}  // namespace
