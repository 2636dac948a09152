// Small utility services of the socket library: formatted strings, Base64,
// random numbers, owned text fields, string lists, the temporary-buffer lock
// and debug handles.
#include "zelcsock.h"
#include "zelcsock_loop.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define UTIL_FILE "platform/zelcsock/util.cpp"

extern "C" {

int cstr_vasprintf(char **out, const char *fmt, va_list ap) {
    *out = nullptr;
    va_list probe;
    va_copy(probe, ap);
    int n = vsnprintf(nullptr, 0, fmt, probe);
    va_end(probe);
    if (n < 0)
        return -1;
    char *s = static_cast<char *>(slab_dmalloc((size_t)n + 1, UTIL_FILE, __LINE__));
    if (!s)
        return -1;
    vsnprintf(s, (size_t)n + 1, fmt, ap);
    *out = s;
    return n;
}

int cstr_asprintf(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = cstr_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

size_t cbase64_encode_size(int mode, size_t len, int flags, int reserved) {
    if (mode != 0 || flags != 0 || reserved != 0)
        return 0;
    if (len > ((size_t)-1 / 4) * 3 - 3)
        return 0;
    return (len + 2) / 3 * 4 + 1;
}

size_t cbase64_encode(int mode, char *out, size_t outsize, const void *in, size_t len, int flags, int reserved) {
    size_t need = cbase64_encode_size(mode, len, flags, reserved);
    if (need == 0 || outsize < need || (len > 0 && !in) || !out)
        return 0;
    // EVP_EncodeBlock takes an int length; encode in slices that keep whole
    // three-byte groups together.
    const unsigned char *src = static_cast<const unsigned char *>(in);
    size_t written = 0;
    const size_t slice = 3 * 1024 * 1024;
    while (len > 0) {
        size_t n = len < slice ? len : slice;
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out) + written, src, (int)n);
        if (w < 0)
            return 0;
        written += (size_t)w;
        src += n;
        len -= n;
    }
    out[written] = '\0';
    return written + 1;
}

uint32_t utillib_random(void) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1)
        abort();  // no strong randomness: refuse to hand out a weak value
    return v;
}

void str___set_text(char **field, const char *text) {
    char *copy = text ? slab_dstrdup(text, UTIL_FILE, __LINE__) : nullptr;
    slab_cbcontext_free(*field, UTIL_FILE, __LINE__);
    *field = copy;
}

void str___clear_text(char **field) {
    slab_cbcontext_free(*field, UTIL_FILE, __LINE__);
    *field = nullptr;
}

static stringlist *make_node(char *owned) {
    if (!owned)
        return nullptr;
    stringlist *node = static_cast<stringlist *>(slab_dmalloc(sizeof(stringlist), UTIL_FILE, __LINE__));
    if (!node) {
        slab_cbcontext_free(owned, UTIL_FILE, __LINE__);
        return nullptr;
    }
    node->next = nullptr;
    node->str = owned;
    return node;
}

static void append_node(stringlist **head, stringlist *node) {
    while (*head)
        head = &(*head)->next;
    *head = node;
}

int stringlist_append_string(stringlist **head, const char *s) {
    if (!head || !s)
        return -1;
    stringlist *node = make_node(slab_dstrdup(s, UTIL_FILE, __LINE__));
    if (!node)
        return -1;
    append_node(head, node);
    return 0;
}

int stringlist_append_sprintf(stringlist **head, const char *fmt, ...) {
    if (!head)
        return -1;
    char *text = nullptr;
    va_list ap;
    va_start(ap, fmt);
    cstr_vasprintf(&text, fmt, ap);
    va_end(ap);
    stringlist *node = make_node(text);
    if (!node)
        return -1;
    append_node(head, node);
    return 0;
}

int stringlist_prepend_string(stringlist **head, const char *s) {
    if (!head || !s)
        return -1;
    stringlist *node = make_node(slab_dstrdup(s, UTIL_FILE, __LINE__));
    if (!node)
        return -1;
    node->next = *head;
    *head = node;
    return 0;
}

int stringlist_in(const stringlist *head, const char *s) {
    if (!s)
        return 0;
    for (; head; head = head->next)
        if (head->str && strcmp(head->str, s) == 0)
            return 1;
    return 0;
}

uint32_t stringlist_len(const stringlist *head) {
    uint32_t n = 0;
    for (; head; head = head->next)
        n++;
    return n;
}

stringlist *stringlist_split(const char *s, const char *delims) {
    if (!s || !delims)
        return nullptr;
    stringlist *list = nullptr;
    stringlist **tail = &list;
    for (;;) {
        size_t n = strcspn(s, delims);
        stringlist *node = make_node(slab_dstrndup(s, n, UTIL_FILE, __LINE__));
        if (!node) {
            stringlist_free(&list);
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
        if (s[n] == '\0')
            break;
        s += n + 1;
    }
    return list;
}

void stringlist_free(stringlist **head) {
    if (!head)
        return;
    stringlist *node = *head;
    while (node) {
        stringlist *next = node->next;
        slab_cbcontext_free(node->str, UTIL_FILE, __LINE__);
        slab_cbcontext_free(node, UTIL_FILE, __LINE__);
        node = next;
    }
    *head = nullptr;
}

static pthread_mutex_t g_tmpbuf_lock = PTHREAD_MUTEX_INITIALIZER;

void csock_tmpbuf_lock(void) { pthread_mutex_lock(&g_tmpbuf_lock); }
void csock_tmpbuf_unlock(void) { pthread_mutex_unlock(&g_tmpbuf_lock); }

// Debug channels: a small fixed table of names; the same name always gives
// the same handle.
static pthread_mutex_t g_debug_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_debug_names[64][32];
static int g_debug_count = 0;

int debug_gethandle(const char *name) {
    if (!name)
        return -1;
    pthread_mutex_lock(&g_debug_lock);
    int handle = -1;
    for (int i = 0; i < g_debug_count; i++)
        if (strncmp(g_debug_names[i], name, sizeof g_debug_names[i] - 1) == 0) {
            handle = i + 1;
            break;
        }
    if (handle < 0 && g_debug_count < 64) {
        snprintf(g_debug_names[g_debug_count], sizeof g_debug_names[0], "%s", name);
        handle = ++g_debug_count;
    }
    pthread_mutex_unlock(&g_debug_lock);
    return handle;
}

// The wire trace: one descriptor and its flags for every channel.
static int g_trace_fd = -1;
static unsigned int g_trace_flags = 0;

int csock_loop_set_trace(int fd, unsigned int flags) {
    if (fd < -1 || (flags & ~CSOCK_TRACE_BODIES) != 0)
        return -1;
    pthread_mutex_lock(&g_debug_lock);
    g_trace_fd = fd;
    g_trace_flags = flags;
    pthread_mutex_unlock(&g_debug_lock);
    return 0;
}

int debug_trace_flags(int handle) {
    pthread_mutex_lock(&g_debug_lock);
    int r = (g_trace_fd >= 0 && handle >= 1 && handle <= g_debug_count) ? (int)g_trace_flags : -1;
    pthread_mutex_unlock(&g_debug_lock);
    return r;
}

void debug_trace_write(int handle, const char *text, size_t len) {
    if (!text || debug_trace_flags(handle) < 0)
        return;
    pthread_mutex_lock(&g_debug_lock);
    int fd = g_trace_fd;
    while (fd >= 0 && len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // a trace that cannot be written is dropped
        text += n;
        len -= (size_t)n;
    }
    pthread_mutex_unlock(&g_debug_lock);
}

// Texts of the close and failure reasons of sockets.
const char *csock_reason_strerror(int reason) {
    switch (reason) {
    case CSOCK_REASON_NONE: return "no reason known";
    case CSOCK_REASON_FAILURE: return "unclassified failure";
    case CSOCK_REASON_PEER_CLOSED: return "the peer closed the connection";
    case CSOCK_REASON_RESET: return "connection reset by the peer";
    case CSOCK_REASON_REFUSED: return "connection refused";
    case CSOCK_REASON_UNREACHABLE: return "network or host unreachable";
    case CSOCK_REASON_TIMED_OUT: return "connection timed out";
    case CSOCK_REASON_SOCKET_ERROR: return "socket error";
    case CSOCK_REASON_NO_MEMORY: return "out of memory";
    case CSOCK_REASON_TLS_ERROR: return "TLS error on the connection";
    case CSOCK_REASON_TLS_TRUNCATED: return "the peer ended the TLS connection without close_notify";
    case CSOCK_REASON_NO_DESCRIPTORS: return "no file descriptor left to accept a connection";
    case CSOCK_REASON_TLS_HANDSHAKE: return "TLS handshake failed";
    case CSOCK_REASON_TLS_UNTRUSTED: return "the server's certificate is not trusted";
    case CSOCK_REASON_TLS_NAME_MISMATCH: return "the server's certificate does not name the host";
    case CSOCK_REASON_TLS_TIMEOUT: return "TLS handshake timed out";
    default: return "unknown";
    }
}

}  // extern "C"
