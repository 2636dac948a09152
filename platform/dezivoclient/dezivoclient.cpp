// The statistics client stand-in: keeps the reported status codes in a small
// ring so that tests can read them back.
#include "dezivoclient.h"
#include "dezivoclient_control.h"

#include <pthread.h>
#include <string.h>

namespace {
constexpr size_t kKeep = 256;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
dezivo_record g_records[kKeep];
size_t g_total = 0;  // records since the last clear

// Copies text (NULL: "") into a field of size bytes, cut to fit and always
// terminated, as snprintf("%s") does, without formatting.
void copy_cut(char *field, size_t size, const char *text) {
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n > 0)
        memcpy(field, text, n);
    field[n] = '\0';
}
}  // namespace

extern "C" {

int dezivo_client_submit_code(const char *host, const char *uri, int status) {
    pthread_mutex_lock(&g_lock);
    dezivo_record &r = g_records[g_total % kKeep];
    copy_cut(r.host, sizeof r.host, host);
    copy_cut(r.uri, sizeof r.uri, uri);
    r.status = status;
    g_total++;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

size_t dezivo_record_count(void) {
    pthread_mutex_lock(&g_lock);
    size_t n = g_total < kKeep ? g_total : kKeep;
    pthread_mutex_unlock(&g_lock);
    return n;
}

int dezivo_record_get(size_t i, dezivo_record *out) {
    pthread_mutex_lock(&g_lock);
    size_t kept = g_total < kKeep ? g_total : kKeep;
    int rc = -1;
    if (i < kept) {
        size_t first = g_total - kept;
        *out = g_records[(first + i) % kKeep];
        rc = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void dezivo_records_clear(void) {
    pthread_mutex_lock(&g_lock);
    g_total = 0;
    pthread_mutex_unlock(&g_lock);
}

}  // extern "C"
