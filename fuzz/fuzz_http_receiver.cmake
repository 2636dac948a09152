# Drives the receiver over memory sockets with the tests' harness.
tolvnet_use_memory_csock(${FUZZ_TARGET})
