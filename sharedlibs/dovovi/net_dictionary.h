// A small dictionary of strings: a singly linked list of key/value pairs
// with unique keys.  The canonicalizer keeps namespace declarations and
// attributes in it, and its callers pass inherited namespaces in one.
//
// Every record, key and value is an owned copy in a slab block.  New entries
// go to the front (newest first) until Sort reorders the list.
#ifndef DOVOVI_NET_DICTIONARY_H
#define DOVOVI_NET_DICTIONARY_H

#include <string.h>

#include "dovovi_slab.h"
#include "dovovi_export.h"

namespace dovovi {

struct KeyValue {
    KeyValue *next;
    char *key;
    char *value;
};

class DOVOVI_EXPORT CDictionary {
  public:
    CDictionary() : head(nullptr) {}
    ~CDictionary() { FreeAll(); }
    CDictionary(const CDictionary &) = delete;
    CDictionary &operator=(const CDictionary &) = delete;

    // Puts copies of key and value at the front and returns 1.  Returns 0
    // and changes nothing when the key is already present or memory runs
    // out (Find tells the two apart).
    int Add(const char *key, const char *value) {
        if (Find(key))
            return 0;
        KeyValue *kv = static_cast<KeyValue *>(DOVOVI_SLAB_MALLOC(sizeof(KeyValue)));
        if (!kv)
            return 0;
        kv->key = DOVOVI_SLAB_STRDUP(key);
        kv->value = kv->key ? DOVOVI_SLAB_STRDUP(value) : nullptr;
        if (!kv->value) {
            DOVOVI_SLAB_FREE(kv->key);
            DOVOVI_SLAB_FREE(kv);
            return 0;
        }
        kv->next = head;
        head = kv;
        return 1;
    }

    // The value stored under key, owned by the dictionary; NULL when absent.
    char *Find(const char *key) const {
        for (KeyValue *kv = head; kv; kv = kv->next)
            if (strcmp(kv->key, key) == 0)
                return kv->value;
        return nullptr;
    }

    // Unlinks and releases the entry with that key, if there is one.
    void Remove(const char *key) {
        for (KeyValue **link = &head; *link; link = &(*link)->next) {
            KeyValue *kv = *link;
            if (strcmp(kv->key, key) == 0) {
                *link = kv->next;
                DOVOVI_SLAB_FREE(kv->key);
                DOVOVI_SLAB_FREE(kv->value);
                DOVOVI_SLAB_FREE(kv);
                return;
            }
        }
    }

    // Releases every entry; the dictionary is empty afterwards.
    void FreeAll();

    // Reorders the entries in place, ascending by compare (negative, zero or
    // positive like strcmp).  Equal entries keep their order.
    void Sort(int (*compare)(KeyValue *, KeyValue *));

    KeyValue *head;
};

}  // namespace dovovi

#endif
