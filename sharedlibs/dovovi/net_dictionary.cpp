// The string dictionary: release and in-place sorting.
#include "net_dictionary.h"

#include "dovovi_alloc.h"

namespace dovovi {

void CDictionary::FreeAll() {
    while (head) {
        KeyValue *kv = head;
        head = kv->next;
        DV_FREE(kv->key);
        DV_FREE(kv->value);
        DV_FREE(kv);
    }
}

// Bottom-up merge sort over the links: no allocation, O(n log n), stable.
// A start tag rarely has more than a handful of attributes, but a hostile
// one may have thousands, so insertion sort is not good enough.
void CDictionary::Sort(int (*compare)(KeyValue *, KeyValue *)) {
    if (!head || !head->next)
        return;
    for (size_t width = 1;; width *= 2) {
        KeyValue *rest = head;
        KeyValue *sorted = nullptr;
        KeyValue **tail = &sorted;
        size_t merges = 0;
        while (rest) {
            merges++;
            // Split off two runs of up to width entries each.
            KeyValue *left = rest;
            size_t left_len = 0;
            while (rest && left_len < width) {
                rest = rest->next;
                left_len++;
            }
            KeyValue *right = rest;
            size_t right_len = 0;
            while (rest && right_len < width) {
                rest = rest->next;
                right_len++;
            }
            // Merge them onto the tail; on a tie the left run goes first.
            while (left_len > 0 || right_len > 0) {
                KeyValue *take;
                if (right_len == 0 || (left_len > 0 && compare(left, right) <= 0)) {
                    take = left;
                    left = left->next;
                    left_len--;
                } else {
                    take = right;
                    right = right->next;
                    right_len--;
                }
                *tail = take;
                tail = &take->next;
            }
        }
        *tail = nullptr;
        head = sorted;
        if (merges <= 1)
            return;
    }
}

}  // namespace dovovi
