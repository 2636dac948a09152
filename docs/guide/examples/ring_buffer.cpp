// The shared ring buffer between two processes: a child appends entries,
// the parent reads them after it.  Every process maps the area with the
// same name and size.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include <dovovi/sharedringbuffer.h>
#include <zelcsock.h>
#include <zelcsock_loop.h>

static const unsigned kUserHeader = 4;  // a multiple of 4
static const unsigned kSize = 4096;

static bool Append(SharedRingBuffer &ring, const char *text) {
    unsigned token = ring.Lock();
    if (!token)
        return false;
    size_t n = strlen(text) + 1;
    void *data = ring.AllocSpace((unsigned)n, nullptr);  // NULL: as the newest entry
    if (data)
        memcpy(data, text, n);
    ring.Unlock(token);
    return data != nullptr;
}

int main(int argc, char **argv) {
    char name[64];
    snprintf(name, sizeof name, "tolvnet-guide-ring-%d", (int)getpid());
    if (argc > 1)
        snprintf(name, sizeof name, "%s", argv[1]);
    pid_t child = fork();
    if (child == 0) {
        SharedRingBuffer ring(kUserHeader, kSize);
        bool ok = ring.init(name);
        for (const char *t : {"boot", "link up", "inform sent"})
            ok = ok && Append(ring, t);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    SharedRingBuffer ring(kUserHeader, kSize);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ring.init(name))
        return 1;
    unsigned token = ring.Lock();
    int count = 0;
    for (void *data = ring.GetFirst(); data; data = ring.GetNext(data), count++)
        printf("entry %u: %s\n", ring.GetID(data), static_cast<char *>(data));
    ring.DeleteAll();
    ring.Unlock(token);
    cmmap_unlink(name);  // the area outlives the processes until unlinked
    return count == 3 ? 0 : 1;
}
