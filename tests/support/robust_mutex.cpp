#include "robust_mutex.h"

#include <errno.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvnet_test {

const char *RobustMutexesMissing() {
    // glibc registers every thread's list at start; asking for the list back
    // fails with ENOSYS where the kernel (or an emulator) has none.
    void *head = nullptr;
    size_t len = 0;
    if (syscall(SYS_get_robust_list, 0, &head, &len) == 0)
        return nullptr;
    if (errno == ENOSYS)
        return "robust futex lists are not implemented here (get_robust_list: ENOSYS, as under qemu-user): "
               "a killed holder's lock would never be handed on";
    return "robust futex lists cannot be read here (get_robust_list failed)";
}

}  // namespace tolvnet_test
