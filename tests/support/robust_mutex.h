// Whether the kernel under the tests keeps robust futex lists, which a
// process-shared robust mutex needs to be handed on when its holder dies.
// qemu-user does not implement set_robust_list, so under it a dead holder's
// lock is never released: the cases that kill a holder skip there.
//
//   if (const char *why = tolvnet_test::RobustMutexesMissing())
//       GTEST_SKIP() << why;
#ifndef TOLVNET_TEST_ROBUST_MUTEX_H
#define TOLVNET_TEST_ROBUST_MUTEX_H

namespace tolvnet_test {

// NULL where robust mutexes work, otherwise the reason they do not.
const char *RobustMutexesMissing();

}  // namespace tolvnet_test

#endif
